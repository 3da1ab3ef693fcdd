/*
 * Passes the two variable names on; the network code picks the transport.
 */
#include "cloud/src/origin.h"

namespace morvel_cloud {

Transport transport_from_environment() {
  return morvel_network::test_transport_from_environment(kPortVariable, kCaFileVariable);
}

}  // namespace morvel_cloud
