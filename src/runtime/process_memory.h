// How the process's allocator gives memory back to the system.
#pragma once

// Keeps blocks of 4 MiB and more in mappings of their own, returned to the
// system as soon as they are freed, and turns off glibc's adjustment of
// that threshold. Left to itself, glibc raises the threshold to the size of
// the largest block freed so far (up to 32 MiB) and then keeps up to twice
// that free at the top of its heap: after one large message, tens of MiB
// that the next command's large lists and buffers could have had. Call once
// at start-up, before threads start.
void fix_memory_release_threshold();
