/*
 * Stores one result in two places in a fixed order: the image file first, then its catalogue row.
 * Both receive the same texts, and the row is touched only after the file write succeeded.
 */
#include "services/keywords/result_writeback.h"

#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/keywords/user_comment_marker.h"
#include "services/sqlite_service.h"
#include "services/velunari_bridge.h"

namespace keyword_generation {

namespace {

// Keywords are joined without spaces or escaping: "sky" and "sea" give "sky,sea", and an empty
// list gives an empty string.
std::string join_keywords(const std::vector<std::string>& keywords) {
  std::string text;
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i) text += ',';
    text += keywords[i];
  }
  return text;
}

}  // namespace

awaitable<Result<json>> save_single_image(int32_t method, std::string path, json data) {
  // The result's texts are taken out of it, and each is held once from here
  // on: the write shares them, and the row gets them afterwards.
  WriteBackValues values = take_write_back_values(std::move(data));
  // The marker reads the title and description from `values`, so it must be built before the next
  // two lines move them out.
  const velunari::TextValue marker(to_compact_text(build_user_comment_marker(method, values)));
  const velunari::TextValue title(std::move(values.title));
  const velunari::TextValue description(std::move(values.description));
  auto written = co_await write_image_metadata(path, title, description, values.keywords, marker);
  if (!written) {
    // A failed file write is returned as a value, not as a failed Result, so a caller has to check
    // the reply with is_write_success as well.
    co_return json{{"error", written.error()}, {"message", "Write failed"}, {"writefile", "error"}};
  }
  const json fields = {
      {"title", title.str()},
      {"keywords", join_keywords(values.keywords)},
      {"description", description.str()},
      {"UserComment", marker.str()},
      {"iskeywords", method == 2 ? 0 : 1},
      {"isdone", 1},
      {"isgetty", method == 1 || method == 4 ? 1 : 0},
      {"method", method},
  };
  // The catalogue is locked only once the file write has finished, so it stays free during that
  // write. If the update fails, the file keeps its new metadata.
  auto database = co_await DATABASE.lock();
  if (auto updated = update_file_fields(*database, path, fields); !updated) co_return std::move(updated).take_error();
  co_return json{{"writefile", "success"}};
}

bool is_write_success(const json& reply) {
  if (!reply.is_object()) return false;
  auto found = reply.find("writefile");
  return found != reply.end() && found->is_string() && found->get_ref<const std::string&>() == "success";
}

}  // namespace keyword_generation
