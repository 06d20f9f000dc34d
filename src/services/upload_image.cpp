#include "services/upload_image.h"

Result<UploadImage> read_image_base64(const std::string& file_path) {
  return fail("Failed to open image '" + file_path + "': upload image preparation is not built yet. The file may be corrupted or in an unsupported format.");
}
