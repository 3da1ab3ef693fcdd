// What the WebAssembly build of base takes from the page that loads it: cryptographic random
// bytes. The wall clock comes from the page too, through the C library's clock, which the
// loader's JavaScript library answers from the page's own time (js/page_library.js).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Fills `size` bytes at `bytes` with cryptographically random bytes of the page.
void morvel_page_random(std::uint8_t* bytes, std::size_t size);
}
