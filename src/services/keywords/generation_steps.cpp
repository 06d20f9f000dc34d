/*
 * Runs two file operations as coroutines that each wait for the FILE_SERVICE lock and keep it
 * until their result is ready, and shapes an error text as JSON.
 */
#include "services/keywords/generation_steps.h"

#include "core/state_objects.h"
#include "services/write_probe.h"

awaitable<Result<void>> probe_write_permission(const std::string& path) {
  auto lock = co_await FILE_SERVICE.lock();
  co_return check_write_permission(path);
}

awaitable<Result<UploadImage>> prepare_upload_image(const std::string& path) {
  auto lock = co_await FILE_SERVICE.lock();
  co_return read_image_base64(path);
}

json write_permission_error(const std::string& text) {
  return json{{"error", text}, {"message", "Write permission error"}, {"writefile", text}};
}
