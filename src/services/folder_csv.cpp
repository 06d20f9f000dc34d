/*
 * Turns JSON row objects into CSV text in memory and, as a separate step, writes a text to a file.
 * The first row alone fixes the columns: a key that appears only in later rows is left out.
 */
#include "services/folder_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/os_error.h"
#include "velunari/byte_reader.h"

namespace {

void append_field(std::string& line, const json& value) {
  if (!value.is_string()) {
    line += to_compact_text(value);
    return;
  }
  const std::string& text = value.get_ref<const std::string&>();
  if (text.find_first_of(",\"\n") == std::string::npos) {
    line += text;
    return;
  }
  // For example, a"b becomes "a""b".
  line += '"';
  for (char c : text) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

std::string build_csv_text(const std::vector<json>& rows) {
  std::vector<std::string> header;
  if (!rows.empty() && rows.front().is_object()) {
    for (const auto& [name, _] : rows.front().items()) header.push_back(name);  // json keeps keys sorted
  }
  std::string text;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i) text += ',';
    text += header[i];
  }
  // Written even without columns, so an empty list gives a single line feed.
  text += '\n';
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    for (size_t i = 0; i < header.size(); ++i) {
      if (i) text += ',';
      // A missing key leaves the field empty, while a null value is written as null.
      if (const auto found = row.find(header[i]); found != row.end()) append_field(text, *found);
    }
    text += '\n';
  }
  return text;
}

Result<void> write_csv_file(const std::string& path, const std::string& text) {
  // Only a regular file is written, and opening never waits on a FIFO.
  auto opened = velunari::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return fail(os_error_text(opened.error().io_error().value()));
  const int fd = *opened;
  size_t written = 0;
  // write may take fewer bytes than offered, so each round continues after those already accepted.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      close(fd);
      return fail(os_error_text(error));
    }
    written += static_cast<size_t>(n);
  }
  // Some write errors are reported only at close.
  if (close(fd) != 0) return fail(os_error_text(errno));
  return {};
}
