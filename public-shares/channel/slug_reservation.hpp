// The reservation of a slug: one file for the owner realm
// (slugs/<owner_realm>/<slug>.json) and one for its alias
// (addresses/<alias>/<slug>.json), the same content in both. Once written a
// reservation binds the slug to its channel for good, so share and upload
// channels of a realm share one slug space.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::channel {

inline constexpr std::string_view kSlugReservationSchema = "torvex.public-share-slug/v1";

struct slugReservation {
  std::string Schema;
  std::string OwnerRealm;
  std::string Alias;
  std::string Slug;
  std::string ChannelID;
  base::Time CreatedAt;

  static auto json_members() {
    using base::json::Member;
    using R = slugReservation;
    return std::tuple{Member("schema", &R::Schema),         Member("owner_realm", &R::OwnerRealm),
                      Member("alias", &R::Alias),           Member("slug", &R::Slug),
                      Member("channel_id", &R::ChannelID),  Member("created_at", &R::CreatedAt)};
  }
  friend bool operator==(const slugReservation&, const slugReservation&) = default;

  // The same binding: everything but the creation time.
  [[nodiscard]] bool binds(const slugReservation& other) const {
    return Schema == other.Schema && ChannelID == other.ChannelID &&
           OwnerRealm == other.OwnerRealm && Alias == other.Alias && Slug == other.Slug;
  }
};

// A stored reservation's text, decoded leniently.
base::Result<slugReservation> parseSlugReservation(std::string_view text);

}  // namespace torvex::publicshares::channel
