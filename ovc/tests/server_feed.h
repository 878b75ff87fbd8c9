// A server message handed straight to the module's handler, as if it had come from a server.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "ovc_state.h"

bool ovc_server_packet(const OVC_Head& h, const uint8_t* body, uint32_t blen, const char* text, uint16_t port,
                       TConnection* conn, int overTcp, const ovc_netaddr_t& sender);

namespace ovc_test {

// A message (tag 20) from text:port, over UDP, or on conn over TCP.
inline void FeedServerMessage(uint16_t type, const std::vector<uint8_t>& body, const std::string& text, uint16_t port,
                              TConnection* conn = nullptr, int overTcp = 0) {
  OVC_Head h{};
  h.magic = OVC_HEAD_MAGIC;
  h.type = type;
  h.tag = 20;
  h.length = (uint16_t)body.size();
  ovc_netaddr_t from;
  ovc_text_to_netaddr(text.c_str(), htons(port), &from);
  ovc_server_packet(h, body.data(), (uint32_t)body.size(), text.c_str(), htons(port), conn, overTcp, from);
}

}  // namespace ovc_test
