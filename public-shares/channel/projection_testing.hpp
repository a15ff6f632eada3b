// A share projection that tests of the link pages start from: open, valid,
// one object.
#pragma once

#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::channel {

inline Projection testShare() {
  Projection p;
  p.Schema = std::string(kProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "photos";
  p.State = "active";
  p.Objects = {{"abcdefghij012345", "a.txt", 3}};
  return p;
}

}  // namespace torvex::publicshares::channel
