// Linking this computer to an account: the Sync window's state, the replies of its workers, the
// link-start, poll and approve workers (each one request on its own short-lived thread, answering
// once on a channel with room for one message), the poll worker's schedule, the default account
// server and opening the approval page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "model/ids.h"
#include "sync/auth.h"
#include "sync/error.h"
#include "sync/store.h"

namespace brisolt::desktop {

// The product's own account server, and the host name its texts name.
inline constexpr std::string_view kDefaultServer = "https://accounts.brisolt.app";
inline constexpr std::string_view kProductHost = "brisolt.app";

// BRISOLT_SERVER when it holds more than white space (trimmed), else the product's server.
std::string default_server();
// The same from the variable's value (none when unset).
std::string default_server_from(const char* env);

namespace reply {
struct Started {
  brisolt::sync::LinkStart link;
};
struct Approved {
  brisolt::sync::Credentials credentials;
  std::vector<brisolt::sync::LibraryInfo> libraries;
};
struct Expired {};
struct Linked {
  std::string name;  // the other computer's
};
}  // namespace reply

using SyncReply = std::variant<reply::Started, reply::Approved, reply::Expired, reply::Linked>;
// A worker's one message: a reply or the display text of its error.
using ReplyMsg = std::expected<SyncReply, std::string>;
using ReplyRx = base::Receiver<ReplyMsg>;
using ReplyTx = base::Sender<ReplyMsg>;

enum class LinkStage : std::uint8_t { NotLinked = 0, AwaitingApproval = 1, ChooseLibrary = 2 };

// Start: put this library on the account. Join: this catalog becomes that library.
struct LibraryChoice {
  std::optional<model::LibraryId> join;
  friend bool operator==(const LibraryChoice&, const LibraryChoice&) = default;
};

// The Sync window's state; the App holds it while the window is open.
struct OverviewData;
struct SyncDialog {
  std::optional<ReplyRx> reply;
  std::shared_ptr<OverviewData> overview;  // fixed figures of the screenshot mode
  std::string server;
  std::string code;
  std::optional<std::string> message;
  std::optional<brisolt::sync::LinkStart> link;
  std::optional<std::pair<brisolt::sync::Credentials, std::vector<brisolt::sync::LibraryInfo>>> approved;
  std::optional<std::string> notice;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  bool show_link_other = false;
  bool link_now = false;     // the first-run sheet asked to start linking at once
  bool open_page = true;     // a code handed out opens the approval page (not in screenshot runs)
  bool show_server = false;  // the server section opens at the next frame
  LinkStage stage = LinkStage::NotLinked;
};

// ---- the poll worker's schedule ---------------------------------------------------------------

inline constexpr std::chrono::milliseconds kStopLook{150};
inline constexpr std::chrono::seconds kMaxPollWait{60};

// Seconds between polls: the server's interval, 1 when it gave 0. A busy server's wait is held
// between 1 and `kMaxPollWait`.
std::chrono::seconds poll_interval(std::uint64_t interval);

// What the poll worker does after one answer of the server.
struct PollNext {
  struct Wait {
    std::chrono::seconds wait;
    friend bool operator==(const Wait&, const Wait&) = default;
  };
  struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Fail {
    std::string text;
    friend bool operator==(const Fail&, const Fail&) = default;
  };
  struct Linked {
    friend bool operator==(const Linked&, const Linked&) = default;
  };
  std::variant<Wait, Expired, Fail, Linked> value;
  friend bool operator==(const PollNext&, const PollNext&) = default;
};
PollNext poll_next(const brisolt::sync::Result<brisolt::sync::LinkPoll>& answer, std::chrono::seconds interval);

// ---- the workers ------------------------------------------------------------------------------

// Test seams: the clock of the poll worker's waits and deadline.
struct LinkOptions {
  base::Steady clock = base::Steady::system();
};

// The link-start worker: asks `server` for a code for this device under this computer's name.
ReplyRx start_link(std::string server, model::DeviceId device);
// The poll worker: polls until approval, expiry, an error or `stop`; sends nothing on stop.
ReplyRx poll_link(std::string server, const brisolt::sync::LinkStart& link, std::shared_ptr<std::atomic<bool>> stop,
                  LinkOptions options = {});
// The approve worker: approves another computer's code with the signed-in session.
ReplyRx approve_link(std::shared_ptr<brisolt::sync::Session> session, std::string code);

// The bodies, run on the caller's thread (the workers call them; tests too).
ReplyMsg run_start_link(std::string_view server, const model::DeviceId& device, std::string_view name);
// None when stopped.
std::optional<ReplyMsg> run_poll(std::string_view server, const brisolt::sync::LinkStart& link,
                                 const std::atomic<bool>& stop, const base::Steady& clock);
ReplyMsg run_approve(brisolt::sync::Session& session, std::string_view code);

// ---- joining the account after a link ----------------------------------------------------------

// What the connect worker did: the credentials it kept, for the choice they were kept for.
struct Connected {
  brisolt::sync::Credentials credentials;
  LibraryChoice choice;
};
using ConnectMsg = std::expected<Connected, std::string>;
using ConnectRx = base::Receiver<ConnectMsg>;

// The network and secret-store half of joining, off the interface thread: without a library to
// join, puts `library` on the account as "Photos"; then keeps the credentials in `store`. Nothing
// is kept when the registration fails. The texts are the window's.
ConnectMsg run_connect(brisolt::sync::Credentials credentials, LibraryChoice choice, const model::LibraryId& library,
                       const brisolt::sync::Store& store);
// The same on a worker of its own, answering once; `repaint` is asked for once the answer went.
ConnectRx connect_account(brisolt::sync::Credentials credentials, LibraryChoice choice, model::LibraryId library,
                          brisolt::sync::Store store, std::function<void()> repaint = {});

// The sign-out worker: forgets the credentials in `store` (a secret-store call that may block)
// and answers once with the outcome (the text says what stayed and why); a second worker tells the
// server when there is a session, its answer only logged.
using SignOutMsg = std::expected<void, std::string>;
using SignOutRx = base::Receiver<SignOutMsg>;
SignOutRx sign_out_account(std::shared_ptr<brisolt::sync::Session> session, brisolt::sync::Store store,
                           std::function<void()> repaint = {});

// ---- texts and the approval page ------------------------------------------------------------

// The host a server address names ("accounts.brisolt.app"), or "the server" when it names none.
std::string server_host(std::string_view server);
// An account request's failure as the window says it; the library's own text is for the log.
std::string error_text(const brisolt::sync::Error& e, std::string_view server);

// Trimmed of white space at both ends.
std::string trimmed(std::string_view s);
// Trimmed and upper-cased (ASCII): what "Approve" sends.
std::string approve_code(std::string_view typed);
// "Approve" is offered for a code of exactly nine bytes once trimmed.
bool approvable(std::string_view typed);

// An absolute http:// or https:// URL with a host and nothing that a command line could read as
// an option or a second argument.
bool web_url(std::string_view url);
// Starts `xdg-open` detached with the URL as its one argument, when it is a web URL; the error
// says why not.
[[nodiscard]] std::expected<void, std::string> open_page(std::string_view url);
// The same, a failure logged (the window offers "Open the page again").
void open_page_or_log(std::string_view url);

}  // namespace brisolt::desktop
