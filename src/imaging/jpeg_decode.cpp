#include "imaging/jpeg_decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/cmyk_to_rgb.h"
#include "imaging/image_file.h"
#include "imaging/jpeg_error.h"
#include "imaging/jpeg_scan_index.h"
#include "imaging/jpeg_strips.h"
#include "imaging/read_ahead.h"
#include "imaging/reused_buffer.h"

// After jpeglib.h (read_ahead.h).
#include <jerror.h>

namespace {

struct JpegDecodeState {
  JpegErrorManager error{};
  jpeg_decompress_struct info{};
  bool created = false;
  ReadAheadSource source;
  std::vector<uint8_t> header;      // the file up to the scan's data
  std::vector<uint8_t> rgb_row;     // CMYK rows converted to RGB
  DecodedRowSink::Helpers helpers;  // the sink's, kept here out of the error exit's way
  std::unique_ptr<JpegStrips> strips;
  ~JpegDecodeState();
};

// Most corrupt-data warnings stay warnings (the decoder fills in what is
// wrong, as viewers do) and nothing is printed. But image data that ends
// early would come out as flat grey pixels, so a scan that runs out of data
// fails the decode. The file's end alone is noted: a single-scan file that
// lacks only its end marker has every pixel, a multi-scan one may lack scans.
void jpeg_decode_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  if (info->err->msg_code == JWRN_JPEG_EOF) manager->reached_end_of_file = true;
  if (info->err->msg_code == JWRN_HIT_MARKER) jpeg_error_exit(info);
}

// Threads from which the scan's rows are entropy-decoded on several of them
// from an index of the scan, made on all of them, rather than by one thread
// in order: the index costs a decoding of its own, which fewer threads
// don't win back.
constexpr unsigned kIndexedScanThreads = 4;
// Bytes of the scan each thread's piece of the index has at least.
constexpr size_t kLeastPieceBytes = size_t{32} << 10;
// Scans larger than this are not read whole for an index.
constexpr uint64_t kMostIndexedScanBytes = uint64_t{256} << 20;

// The scan's bytes, from its first to the file's end, for an index of it.
struct ScanBytes {
  ReusedBuffer data;
  size_t size = 0;
  JpegScanLoad load;
};

// Room for the scan's bytes, from its first (at `offset` in `file`) to the
// file's end, and what reads them in, piece by piece, on the threads that
// index it: nothing if the bytes are more than an index is worth making
// for. Every byte is read into; a file no longer as large fails the reading,
// and so the index.
std::optional<ScanBytes> room_for_scan(FILE* file, size_t offset) {
  const int fd = ::fileno(file);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) <= offset ||
      static_cast<uint64_t>(info.st_size) - offset > kMostIndexedScanBytes) {
    return std::nullopt;
  }
  ScanBytes scan;
  scan.size = static_cast<size_t>(info.st_size) - offset;
  scan.data = ReusedBuffer::take(scan.size);
  if (!scan.data) return std::nullopt;
  scan.load = [fd, offset, into = scan.data.as<JOCTET>()](size_t begin, size_t end) {
    for (size_t at = begin; at < end;) {
      const ssize_t read = ::pread(fd, into + at, end - at, static_cast<off_t>(offset + at));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) return false;
      at += static_cast<size_t>(read);
    }
    return true;
  };
  return scan;
}
JpegDecodeState::~JpegDecodeState() {
  // Strip decoders read this decoder's coefficients until they are stopped.
  if (strips) strips->abandon();
  if (created) jpeg_destroy_decompress(&info);
}

}  // namespace

Result<void> decode_jpeg_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink) {
  Result<ImageFile> file = open_image_file(path);
  if (!file) return std::move(file).take_error();
  auto state = std::make_unique<JpegDecodeState>();
  jpeg_decompress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = jpeg_error_exit;
  state->error.base.emit_message = jpeg_decode_message;
  if (setjmp(state->error.jump)) return fail(state->error.message);

  jpeg_create_decompress(info);
  state->created = true;
  state->source.attach(info, file->get());
  jpeg_read_header(info, TRUE);
  state->header = state->source.take_kept();

  const bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  const uint64_t needed = uint64_t{info->image_width} * info->image_height * (grey ? 1 : 3);
  if (needed > max_pixel_bytes) return fail(pixel_limit_exceeded(needed, max_pixel_bytes));

  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_RGBX;
  jpeg_calc_output_dimensions(info);
  const uint32_t width = info->output_width;
  const int out_components = info->output_components;
  DecodedLayout layout;
  layout.width = width;
  layout.height = info->output_height;
  layout.channels = grey ? 1 : 3;
  layout.pixel_stride = cmyk ? 3 : out_components;
  sink.begin(layout);

  state->helpers = sink.helpers();
  const unsigned threads = state->helpers.count + 1;
  // With enough threads, the scan's rows may be entropy-decoded on all of
  // them, from an index of where each begins made on all of them too.
  const bool from_index = threads >= kIndexedScanThreads && may_index(*info);
  if (state->helpers.count > 0 && state->helpers.post) {
    state->strips = JpegStrips::make(*info, state->header, sink, layout, cmyk, threads, from_index);
  }
  if (state->strips) {
    info->raw_data_out = TRUE;
    jpeg_start_decompress(info);
    if (from_index && indexes(*info)) {
      std::optional<ScanBytes> scan = room_for_scan(file->get(), state->header.size());
      const size_t pieces = scan ? std::min<size_t>(threads, scan->size / kLeastPieceBytes) : 0;
      std::optional<std::vector<JpegRowStart>> index;
      if (pieces >= 2) {
        index = index_jpeg_scan(info, scan->data.as<JOCTET>(), scan->size, static_cast<unsigned>(pieces),
                                state->helpers.post, scan->load);
      }
      if (index) {
        state->strips->use_index(info, std::move(scan->data), scan->size, std::move(*index));
        state->strips->start_row_workers(state->helpers, index_fillers(threads));
        Result<void> done = state->strips->finish_from_index();
        state->strips.reset();
        return done;
      }
      // Broken data, or pieces that did not meet: one scan, as below.
    }
    // The scan is entropy-decoded here; the strips make the rows.
    state->strips->capture(
        info, [source = &state->source, offset = state->header.size()] { return source->rewind_to(offset); });
    // The scan makes no samples: its coefficient controller ignores these.
    JSAMPARRAY planes[MAX_COMPONENTS] = {};
    const JDIMENSION imcu_lines = static_cast<JDIMENSION>(info->max_v_samp_factor * DCTSIZE);
    state->strips->start_helpers(state->helpers);
    state->source.read_ahead_on(state->helpers.post);
    while (info->output_scanline < info->output_height) {
      if (!state->strips->make_room_for(info->input_iMCU_row)) break;  // a strip failed
      if (jpeg_read_raw_data(info, planes, imcu_lines) == 0) {
        info->err->msg_code = JWRN_JPEG_EOF;
        (*info->err->format_message)(reinterpret_cast<j_common_ptr>(info), state->error.message);
        return fail(state->error.message);
      }
      state->strips->publish(info->input_iMCU_row);
    }
    Result<void> done = state->strips->finish();
    state->strips.reset();
    return done;
  }

  jpeg_start_decompress(info);
  const JDIMENSION batch = static_cast<JDIMENSION>(info->rec_outbuf_height);
  JSAMPARRAY rows = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                               width * out_components, batch);
  if (cmyk) state->rgb_row.resize(static_cast<size_t>(width) * 3);
  const bool inverted = info->saw_Adobe_marker;
  while (info->output_scanline < info->output_height) {
    JDIMENSION read = jpeg_read_scanlines(info, rows, batch);
    for (JDIMENSION r = 0; r < read; ++r) {
      if (cmyk) {
        cmyk_to_rgb(rows[r], state->rgb_row.data(), width, inverted);
        sink.row(state->rgb_row.data());
      } else {
        sink.row(static_cast<const uint8_t*>(rows[r]));
      }
    }
  }
  if (state->error.reached_end_of_file && jpeg_has_multiple_scans(info)) {
    info->err->msg_code = JWRN_JPEG_EOF;
    (*info->err->format_message)(reinterpret_cast<j_common_ptr>(info), state->error.message);
    return fail(state->error.message);
  }
  // Whatever follows the last scanline is not needed; the state's destructor
  // releases the decoder without reading on to the end marker.
  return {};
}
