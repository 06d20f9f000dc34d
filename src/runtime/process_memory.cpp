/*
 * Fixes glibc's mmap threshold at 4 << 20 bytes, or 4194304.
 */
#include "runtime/process_memory.h"

#include <malloc.h>

void fix_memory_release_threshold() { mallopt(M_MMAP_THRESHOLD, 4 << 20); }
