// A result is charged only when it is in the file: generation on PNGs whose
// old XMP packet sits in a text chunk behind the image data (which the reader
// prefers to a packet in front of it), through the single-image command and
// the batch, against the fake keyword server and the fake service.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "async_test.h"
#include "command_client.h"
#include "core/platform.h"
#include "fake_service.h"
#include "image_fixtures.h"
#include "keyword_fakes.h"
#include "services/velunari_bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixtures;

const std::string kOldPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description>"
    "<photoshop:Headline>Old title</photoshop:Headline>"
    "<dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";
const std::string kNewTitle = "A small red fox in fresh snow";

class SilentEvents : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

// A decodable PNG with its XMP packet in a tEXt or zTXt chunk behind IDAT.
Bytes png_with_xmp_behind_image_data(const std::string& chunk_type) {
  const Bytes keyword = concat({ascii("XML:com.adobe.xmp"), Bytes{0}});
  const Bytes data = chunk_type == "zTXt" ? concat({keyword, Bytes{0}, zlib_compress(ascii(kOldPacket))})
                                          : concat({keyword, ascii(kOldPacket)});
  Bytes png = real_png(64, 48);
  const Bytes chunk = png_chunk(chunk_type, data);
  png.insert(png.end() - 12, chunk.begin(), chunk.end());  // before IEND
  return png;
}

std::string title_in_file(const std::string& path) {
  json fields = run_on_workers([](std::string p) -> awaitable<json> {
    auto read = co_await read_image_metadata(p);
    co_return read.ok() ? std::move(read).value() : json::object();
  }(path));
  return fields.value("Title", "");
}

class ChargeFollowsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_fake_service().reset();
    keyword_server().reset();
    set_platform(Platform{&events_, nullptr, nullptr});
    sign_in_for_test(keyword_server().base_url());
    keyword_server().route("/normal", [](const RecordedRequest&) {
      return keyword_reply(json{{"title_en", kNewTitle},
                                {"description_en", "Fox in snow"},
                                {"keywords_en", {"fox", "snow"}},
                                {"keywords", {"fox", "snow"}}});
    });
  }

  static FakeHttpsServer& keyword_server() { return shared_fake_keyword_server(); }

  // Deductions are detached: waits for `expected` of them, then a little
  // longer to see that no further one follows.
  size_t deductions(size_t expected) {
    auto& server = shared_fake_service().server();
    const std::string path = "/api/client_insertdeductions";
    for (int i = 0; i < 200 && server.requests_to(path).size() < expected; ++i)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    return server.requests_to(path).size();
  }

  SilentEvents events_;
  ScratchDir dir_;
};

TEST_F(ChargeFollowsFileTest, SingleImageCommand) {
  for (const std::string chunk_type : {"tEXt", "zTXt"}) {
    SCOPED_TRACE(chunk_type);
    shared_fake_service().reset();
    const std::string image = dir_.write(chunk_type + ".png", png_with_xmp_behind_image_data(chunk_type));
    auto reply = call_command("get_normal_keywords", {{"filePath", image}, {"enorcn", 0}, {"preinput", ""}});
    ASSERT_TRUE(reply.ok()) << *reply.error;
    ASSERT_EQ(keyword_server().requests_to("/normal").size(), 1u);
    keyword_server().reset();

    if (title_in_file(image) == kNewTitle) {
      EXPECT_EQ((*reply.value)["writefile"], "success");
      EXPECT_EQ(deductions(1), 1u);
    } else {
      EXPECT_EQ((*reply.value)["writefile"], "error") << reply.value->dump();
      EXPECT_EQ(deductions(0), 0u) << "charged for a result the file does not hold";
    }
  }
}

TEST_F(ChargeFollowsFileTest, Batch) {
  const std::vector<std::string> images = {dir_.write("a.png", png_with_xmp_behind_image_data("tEXt")),
                                           dir_.write("b.png", png_with_xmp_behind_image_data("zTXt")),
                                           dir_.write("c.png", real_png(64, 48))};
  auto reply = call_command("batch_process_keywords",
                            {{"filePaths", images}, {"method", 0}, {"enorcn", 0}, {"preinput", ""}});
  ASSERT_TRUE(reply.ok()) << *reply.error;
  ASSERT_EQ(reply.value->size(), images.size());
  size_t in_file = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    const bool written = title_in_file(images[i]) == kNewTitle;
    in_file += written ? 1 : 0;
    EXPECT_EQ((*reply.value)[i].value("writefile", json()) == "success", written) << (*reply.value)[i].dump();
  }
  EXPECT_GE(in_file, 1u);  // the plain PNG
  EXPECT_EQ(deductions(in_file), in_file);
}

}  // namespace
