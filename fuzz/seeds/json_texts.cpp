// Seeds for the JSON readers that face the outside: bridge messages,
// keyword replies, service records and the store file.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Names follow the position in the list, so inserting a text renumbers those after it, and
// shortening the list leaves older files with higher numbers in place.
void write_all(const fs::path& folder, const std::vector<std::string>& texts) {
  fs::create_directories(folder);
  int n = 0;
  for (const auto& text : texts) {
    std::ofstream(folder / ("seed-" + std::to_string(n++)), std::ios::binary | std::ios::trunc) << text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  // The key "k" is the one the bridge_message target passes to the parser. The last three texts
  // hold a number beyond the range of a double, a lone surrogate escape and a repeated member
  // name.
  write_all(
      root / "bridge_message",
      {R"({"key":"k","id":1,"kind":"invoke","name":"get_iptc","args":{"filePaths":["/p/a.jpg"]}})",
       R"({"key":"k","id":2,"kind":"plugin","name":"dialog:message","args":{"message":"hi"}})",
       R"({"key":"k","id":3,"kind":"invoke","name":"save_single_image","args":{"method":0,"filePath":"/a.jpg","jsonData":[[[1e400]]]}})",
       R"({"key":"k","id":4,"kind":"invoke","name":"get_iptc","args":{"filePaths":["a\ud800b"]}})",
       R"({"key":"k","id":5,"kind":"invoke","name":"x","args":{"a":1,"a":2}})"});
  // Replies come as an object or an array, and the result may be a string that itself holds JSON.
  // The last text is an ordinary literal because a raw one would not turn \xEF\xBB\xBF into the
  // byte order mark.
  write_all(root / "keyword_reply",
            {R"({"message":"ok","result":{"title":"T","keywords":["a","b"]}})",
             R"(["ok","{\"title\":\"T\"}"])", R"({"message":"ok","result":"{\"a\":[1,2]}"})",
             R"({"x":1,"x":2,"message":"m","result":1})", "\xEF\xBB\xBF{\"message\":\"\",\"result\":1}"});
  write_all(root / "service_record",
            {R"({"token":"T","user":{"userid":7,"email":"a@b","selectpagesize":10}})",
             R"(["T",[7,"a@b",null,null,null,null,null]])",
             R"({"status":200,"message":"ok","data":{"balance":5,"getuncountedfee":0,"isoverdue":0,)"
             R"("single_client_maximum_concurrent_quantity":3,"serverlessurl":"https://k"}})",
             R"({"status":200,"message":"ok","data":{"token":"R"}})"});
  // The state is JSON inside a JSON string, so 1e400 in the last text comes to light when the
  // inner text is parsed. The array lists the same twelve values by position.
  write_all(
      root / "store_file",
      {R"({"user_state":"{\"user_id\":\"7\",\"email\":\"a@b\",\"balance\":5,\"is_overdue\":false,)"
       R"(\"getuncountedfee\":0,\"serverlessurl\":null,\"single_client_maximum_concurrent_quantity\":3,)"
       R"(\"selectpagesize\":10,\"enorcn\":0,\"gettyornormal\":0,\"keywordsorprompt\":0,)"
       R"(\"workingDirectory\":\"/p\"}"})",
       R"(["7","a@b",5,false,0,null,3,10,0,0,0,"/p"])", R"({"user_state":"{\"balance\":1e400}"})"});
  return 0;
}
