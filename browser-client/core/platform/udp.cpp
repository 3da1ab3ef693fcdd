// The WebAssembly platform part of base/src/udp.h: a page sends no datagrams, so the browser
// core's title link never opens a socket.
#include "base/src/udp.h"

namespace morvel_base::udp {

Result<std::unique_ptr<DatagramSocket>> LoopbackSender::open() {
  return Error("De webapp verstuurt geen UDP-berichten.");
}

}  // namespace morvel_base::udp
