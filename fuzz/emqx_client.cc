// The broker management API's answer for one client, decoded into a
// ClientInfo. A record that decodes is written out as the external API and
// the console write it, and that text must decode to the same record again.
//
// Input: the answer's body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "ops/emqx/client.h"

namespace {

bool same(const emqx::ClientInfo& a, const emqx::ClientInfo& b) {
  return a.ClientID == b.ClientID && a.Username == b.Username && a.Connected == b.Connected && a.IP == b.IP &&
         a.ConnectedAt == b.ConnectedAt && a.Disconnected == b.Disconnected && a.Node == b.Node &&
         a.ProtoName == b.ProtoName && a.ProtoVersion == b.ProtoVersion;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto info = emqx::DecodeClientInfo(body);
  if (!info) return 0;
  const std::string written = core::json::Encode(emqx::ClientInfoJSON(*info));
  auto again = emqx::DecodeClientInfo(written);
  if (!again || !same(*info, *again)) std::abort();
  return 0;
}
