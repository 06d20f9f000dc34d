/* Preloaded by bench/metadata.sh for one extra write run: fsync and
 * fdatasync return at once, so the difference to the normal run is what the
 * fsync before each rename costs. Never linked into the product. */
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
