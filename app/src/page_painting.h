// How the engine paints the page on this machine, chosen once at start-up. Without a GPU (no
// render node in /dev/dri) the engine's GPU painting runs on the C library's emulation of
// one, a pool of CPU threads that draw every frame through a GL pipeline; its own CPU painting
// draws the same picture for a fraction of that work, so the page's frames come sooner. The
// engine reads the choice from the environment once in each of its processes, and its web
// processes inherit it from this one, so it is made before any thread starts and before the
// first window. A choice the user made in the environment stands.
//
//   page_painting::choose();  // in main(), first
#pragma once

#include <filesystem>

namespace morvel_setlist_app_lib::page_painting {

// The engine's switch to its CPU painting.
inline constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `devices` (the system's /dev/dri) holds a GPU's render node ("renderD128", ...). A
// folder that is missing or cannot be read holds none.
bool has_render_node(const std::filesystem::path& devices);

// Asks the engine for CPU painting when /dev/dri has no render node and kCpuPainting is not
// set. Answers whether it asked. Not thread-safe (it sets the environment): call it before
// other threads run.
bool choose();

}  // namespace morvel_setlist_app_lib::page_painting
