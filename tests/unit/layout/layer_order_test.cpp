// Every include in src/ points down the layer order, and the metadata library
// includes nothing of the application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each layer and the layers its files may include, besides its own.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"main", {"shell", "app", "services", "imaging", "core", "config", "runtime", "utils", "velunari"}},
    {"shell", {"app", "services", "imaging", "core", "config", "runtime", "utils", "velunari"}},
    {"app", {"services", "imaging", "core", "config", "runtime", "utils", "velunari"}},
    {"services", {"imaging", "core", "config", "runtime", "utils", "velunari"}},
    {"imaging", {"runtime", "utils", "velunari"}},
    {"core", {"config", "runtime", "utils", "velunari"}},
    {"config", {"utils", "velunari"}},
    {"runtime", {"utils", "velunari"}},
    {"utils", {"velunari"}},
    {"velunari", {}},
};

// "file: includes layer/..." for every include under `root` (a tree of
// src/<layer>/..., src/main.cpp and velunari/) that points up or sideways.
std::vector<std::string> layer_order_violations(const fs::path& root) {
  // Matches quoted includes alone and captures their first directory: "utils/text.h" gives utils.
  // An include in angle brackets, or one without a slash, is not looked at.
  const std::regex include(R"re(#\s*include\s*"([a-z_]+)/)re");
  std::vector<std::string> violations;
  // Both trees have to exist, since the iterator throws on a missing folder; a tree built for a
  // test therefore needs a file under velunari/ too.
  for (const fs::path& top : {root / "src", root / "velunari"}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".in")) {
        continue;
      }
      const fs::path relative = entry.path().lexically_relative(root);
      std::string layer = relative.begin()->string();
      // src/imaging/decode.cpp becomes "imaging", src/main.cpp becomes "main", and
      // velunari/src/png.cpp keeps its first part, "velunari".
      if (layer == "src") layer = relative == "src/main.cpp" ? "main" : std::next(relative.begin())->string();
      const auto allowed = kMayInclude.find(layer);
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::sregex_iterator it(source.begin(), source.end(), include), end; it != end; ++it) {
        const std::string target = (*it)[1];
        // A first directory that is no layer, and a file's own layer, are passed over.
        if (!kMayInclude.contains(target) || target == layer) continue;
        // A file in a directory the map does not list may include no layer but its own name, so a
        // new layer fails here until it is entered in the map.
        if (allowed == kMayInclude.end() || !allowed->second.contains(target)) {
          violations.push_back(relative.string() + ": includes " + target + "/");
        }
      }
    }
  }
  return violations;
}

TEST(LayerOrderTest, EveryIncludeOfTheSourcesPointsDown) {
  // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
  // offending files.
  EXPECT_EQ(layer_order_violations(TEST_SOURCE_DIR), std::vector<std::string>{});
}

TEST(LayerOrderTest, AnIncludeUpOrSidewaysIsFound) {
  // The process id keeps test processes running at the same time out of each other's tree.
  const fs::path root = fs::temp_directory_path() / ("layers_" + std::to_string(::getpid()));
  auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  // Four of the files pair a permitted include with a forbidden one, so a check that reports too
  // much fails as surely as one that reports too little.
  write("src/imaging/decode.cpp", "#include \"imaging/decode.h\"\n#include \"services/upload.h\"\n");
  write("src/services/upload.cpp", "#include \"imaging/decode.h\"\n#include \"app/commands.h\"\n");
  // runtime and config are absent from each other's sets, which makes this the sideways case.
  write("src/runtime/log.cpp", "#include \"config/settings.h\"\n#include \"utils/text.h\"\n");
  // The blanks after the # exercise the \s* of the pattern.
  write("velunari/src/png.cpp", "#include \"velunari/png.h\"\n#  include \"utils/text.h\"\n");
  write("src/main.cpp", "#include \"shell/window.h\"\n");
  std::vector<std::string> found = layer_order_violations(root);
  // Directory iteration has no fixed order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "src/imaging/decode.cpp: includes services/", "src/runtime/log.cpp: includes config/",
                       "src/services/upload.cpp: includes app/", "velunari/src/png.cpp: includes utils/"}));
  fs::remove_all(root);
}

}  // namespace
