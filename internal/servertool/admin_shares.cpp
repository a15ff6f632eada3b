/*
 * Lists public shares and withdraws one of them on behalf of the operator. Both commands parse
 * their flags, open the config and get a channel store from publicShareStore, which refuses if
 * shares are disabled. The list turns each stored record into a shareSummary, and from there
 * either the JSON output or the text table is written, so both show the same values. Deletion
 * hands the channel id to the store and names the withdrawn address from the record it returns.
 */
#include "internal/servertool/admin_shares.hpp"

#include <algorithm>
#include <string_view>

#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"

namespace torvex::servertool {

namespace {

namespace channel = publicshares::channel;

// The length of the heading "ADRES", so the heading fits its column even when the addresses are
// shorter.
constexpr std::size_t kMinAddressWidth = 5;

// `text` padded with blanks to `width` characters, on the right or, with
// `right`, on the left; a longer text is left whole.
std::string pad(std::string_view text, std::size_t width, bool right = false) {
  // Counts characters, not bytes: "hasło" is 5 characters in 6 bytes and gets 9 blanks in a column
  // of 14. The n < width test keeps the unsigned subtraction from wrapping on longer text.
  const std::size_t n = base::RuneCount(text);
  const std::string blanks(n < width ? width - n : 0, ' ');
  return right ? blanks + std::string(text) : std::string(text) + blanks;
}

// The heading and the data rows both go through here, which keeps them aligned. A cell wider than
// its column is not cut but pushes the rest of its row to the right.
void writeRow(std::ostream& out, std::size_t address_width, std::string_view address,
              std::string_view state, std::string_view gate, std::string_view revision,
              std::string_view files, std::string_view changed) {
  out << pad(address, address_width) << "  " << pad(state, 8) << "  " << pad(gate, 14) << "  "
      << pad(revision, 14) << "  " << pad(files, 5, true) << "  " << changed << "\n";
}

}  // namespace

base::Result<std::unique_ptr<channel::Store>> publicShareStore(const serverconfig::Config& config) {
  if (!config.PublicShares.Enabled) {
    return base::Fail(
        base::Error::New("public shares are not enabled in this server's configuration"));
  }
  auto store = std::make_unique<channel::Store>();
  store->Root = config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot);
  return store;
}

// A record without a manifest keeps "-" for gate and revision and 0 objects; writeShareTable
// relies on that dash.
shareSummary summariseShare(const channel::Record& record) {
  shareSummary s;
  s.address = record.Alias + "/" + record.Slug;
  s.channel_id = record.ChannelID;
  s.state = record.State;
  s.gate = "-";
  s.revision = "-";
  if (const std::optional<publicshares::manifest::Share>& m = record.Manifest) {
    // Recipients outrank a password: a share that has both is shown as mail+OTP with the number of
    // recipients.
    if (!m->Recipients.empty()) {
      s.gate = "mail+OTP (" + std::to_string(m->Recipients.size()) + ")";
    } else {
      s.gate = m->Password.empty() ? "otwarte" : "hasło";
    }
    // Tests whether a revision is set, not its value, so a share pinned to revision 0 would read
    // "przypięte r0".
    s.revision = m->DoNotFollow ? "przypięte r" + std::to_string(*m->DoNotFollow) : "śledzi HEAD";
    s.objects = static_cast<std::int64_t>(m->Objects.size());
  }
  // "2026-03-01 14:05:09Z" to the minute.
  s.updated_at = base::FormatUTCSeconds(record.UpdatedAt).substr(0, 16);
  return s;
}

void writeShareTable(std::ostream& out, const std::vector<shareSummary>& summaries) {
  if (summaries.empty()) {
    out << "ten serwer nie publikuje żadnych udostępnień\n";
    out.flush();
    return;
  }
  std::size_t width = kMinAddressWidth;
  for (const shareSummary& s : summaries) width = std::max(width, base::RuneCount(s.address));
  writeRow(out, width, "ADRES", "STAN", "BRAMKA", "REWIZJA", "PLIKI", "ZMIENIONO");
  for (const shareSummary& s : summaries) {
    // A dash in revision means there was no manifest, so the file count is unknown and shown as a
    // dash; a manifest with no objects shows 0.
    const std::string files = s.revision == "-" ? "-" : std::to_string(s.objects);
    writeRow(out, width, s.address, s.state, s.gate, s.revision, files, s.updated_at);
  }
  out << "\nrazem: " << summaries.size() << "\n";
  out.flush();
}

int runShareList(std::string_view config_path, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"share list"};
  std::optional<adminFlagValues> values = parseAdminFlags("share list", flags, args, err);
  if (!values) return base::kExitUsage;
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminShareListAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  base::Result<std::unique_ptr<channel::Store>> store = publicShareStore(opened->Config);
  if (!store) {
    return adminFail(err, "torvex-admin share list", store.error(), base::kExitConfig);
  }
  base::Result<std::vector<channel::Record>> records = (*store)->ListAll();
  if (!records) return adminError(err, records.error());
  std::vector<shareSummary> summaries;
  summaries.reserve(records->size());
  for (const channel::Record& record : *records) summaries.push_back(summariseShare(record));
  // Decided before the table is written, so an empty list in JSON mode stays valid JSON and does
  // not become the Polish sentence.
  if (*values->boolean["json"]) return writeAdminResult(out, summaries);
  writeShareTable(out, summaries);
  return base::kExitOK;
}

int runShareDelete(std::string_view config_path, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"share delete"};
  std::optional<adminFlagValues> values = parseAdminFlags("share delete", flags, args, err);
  if (!values) return base::kExitUsage;
  const std::string channel_id(base::TrimSpace(*values->text["channel-id"]));
  // A blank id is a usage error and is caught before the config is opened. The looked-up command
  // is dereferenced at once, so the name must match its entry in the command table.
  if (channel_id.empty()) {
    return adminUsage(err, flags, findAdminCommand("share delete")->synopsis);
  }
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminShareDeleteAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  base::Result<std::unique_ptr<channel::Store>> store = publicShareStore(opened->Config);
  if (!store) {
    return adminFail(err, "torvex-admin share delete", store.error(), base::kExitConfig);
  }
  base::Result<channel::Record> deleted = (*store)->DeleteAsOperator(channel_id);
  if (!deleted) return adminError(err, deleted.error());
  // Tells the operator what was withdrawn, and that the address stays taken so that an old link
  // never points to new content.
  out << "wycofano " << deleted->Alias << "/" << deleted->Slug << " (" << deleted->ChannelID
      << ")\n"
      << "adres pozostaje zajęty, żeby stary link nigdy nie wskazał na nową treść\n";
  out.flush();
  return base::kExitOK;
}

}  // namespace torvex::servertool
