// The page's side of the WebAssembly core's platform part: its time and its random bytes,
// both handed to the module by the loader (morvel_browser_core.js) as Module.morvelPage.
mergeInto(LibraryManager.library, {
  morvel_page_random: function (pointer, size) {
    Module['morvelPage'].random(HEAPU8.subarray(pointer, pointer + size));
  },
  // The C library's clocks, both on the page's wall clock in milliseconds: the core only
  // reads the date and time from them.
  clock_gettime__sig: 'iii',
  clock_gettime: function (clock, timespec) {
    var now = Module['morvelPage'].now();
    HEAP32[timespec >> 2] = Math.floor(now / 1000) | 0;
    HEAP32[(timespec + 4) >> 2] = ((now % 1000) * 1000000) | 0;
    return 0;
  },
});
