// Signal dispositions the whole process runs with.
#pragma once

// Ignores SIGXFSZ. Past a file-size limit (ulimit -f) a write then fails
// with EFBIG, which the writer reports as an ordinary write error and cleans
// up after, instead of the signal ending the process with a half-written
// temporary file behind. Call once at start-up, before threads start.
void ignore_file_size_signal();
