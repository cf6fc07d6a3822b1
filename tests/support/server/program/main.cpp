// The loopback account server as a program of its own, for running real computers against it by
// hand or from a test. Built with the tests, never installed.
//
//   account_server serve [--port P] [--devices N] [--archive-gb G] [--link-interval S] [--state FILE]
//       prints "listening http://127.0.0.1:P" and serves until it is stopped (SIGTERM, SIGINT) or
//       the pipe on its standard input closes. With --state, what it holds (accounts, devices,
//       libraries, ops, snapshots, stored objects; not access tokens, link codes or shares) is read
//       from FILE at start, on the port saved there unless --port says otherwise, and written back
//       whole when it stops; the stored bytes live in FILE.d beside it.
//   account_server account URL EMAIL          makes an account
//   account_server library URL EMAIL ID NAME  puts a library on the account
//   account_server approve URL EMAIL [CODE]   approves a link code (the newest waiting one when
//                                             no code is given) for the account
//   account_server state URL EMAIL            prints the account's libraries, one
//                                             "library ID OPS NAME" line each (OPS: ops held)
//   account_server codes URL                  prints the link codes waiting for approval, oldest
//                                             first, one a line
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "support/server/library_log.h"
#include "support/server/live_notes.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "support/server/share_store.h"
#include "support/server/state_folder.h"
#include "sync/auth.h"

namespace srv = brisolt::testing::server;
namespace json = brisolt::json;

namespace {

int usage() {
  std::fputs(
      "usage: account_server serve [--port P] [--devices N] [--archive-gb G] [--link-interval S] [--state FILE]\n"
      "       account_server account URL EMAIL\n"
      "       account_server library URL EMAIL ID NAME\n"
      "       account_server approve URL EMAIL [CODE]\n"
      "       account_server state URL EMAIL\n"
      "       account_server codes URL\n",
      stderr);
  return 2;
}

std::optional<std::string> string_of(const json::Value& body, const char* key) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

int serve(const std::vector<std::string_view>& args) {
  srv::Options options;
  std::size_t devices = 2;
  std::uint64_t archive_gb = 50;
  std::optional<std::uint64_t> link_interval;
  std::optional<srv::StateFolder> state;
  bool port_given = false;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string value(args[i + 1]);
    if (args[i] == "--port") {
      options.port = static_cast<uint16_t>(std::stoul(value));
      port_given = true;
    } else if (args[i] == "--state") state.emplace(value);
    else if (args[i] == "--devices") devices = std::stoul(value);
    else if (args[i] == "--archive-gb") archive_gb = std::stoull(value);
    else if (args[i] == "--link-interval") link_interval = std::stoull(value);
    else return usage();
  }
  // Blocked here and taken by sigwait: a stop signal ends the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::optional<json::Value> saved = state ? state->load() : std::nullopt;
  if (saved && !port_given) options.port = static_cast<uint16_t>(srv::saved_int(*saved, "port"));
  srv::AccountServer server(options);
  srv::LibraryLog log(server);
  srv::LiveNotes notes(server, &log);
  srv::MediaStore media(server);
  srv::ShareStore shares(server);
  media.set_account(devices, archive_gb);
  if (link_interval) server.set_link_timing(*link_interval, 600);

  std::mutex mu;
  std::set<std::string> accounts;
  if (saved) {
    const json::Value* part = saved->find("server");
    if (!part) throw std::runtime_error("server state: no member server");
    server.load_state(*part);
    if (!(part = saved->find("log"))) throw std::runtime_error("server state: no member log");
    log.load_state(*part, *state);
    if (!(part = saved->find("media"))) throw std::runtime_error("server state: no member media");
    media.load_state(*part, *state);
    for (const json::Value& a : srv::saved_array(*saved, "accounts"))
      if (a.is_string()) accounts.insert(a.as_string());
  }
  server.route("POST", "/admin/account", [&](const srv::Request& r) {
    auto body = json::parse(r.body);
    auto email = body ? string_of(*body, "email") : std::nullopt;
    if (!email || email->empty()) return srv::Response::error(400, "email is required");
    std::lock_guard lock(mu);
    accounts.insert(*email);
    return srv::Response::json(json::Value(json::Object{}));
  });
  server.route("POST", "/admin/approve", [&](const srv::Request& r) {
    auto body = json::parse(r.body);
    auto email = body ? string_of(*body, "email") : std::nullopt;
    if (!email) return srv::Response::error(400, "email is required");
    {
      std::lock_guard lock(mu);
      if (!accounts.contains(*email)) return srv::Response::error(404, "no such account");
    }
    std::optional<std::string> code = string_of(*body, "code");
    if (!code) {
      auto pending = server.pending_codes();
      if (pending.empty()) return srv::Response::error(404, "no code is waiting");
      code = pending.back();
    }
    if (!server.approve(*code, *email)) return srv::Response::error(404, "no such code");
    json::Object out;
    out.emplace_back("code", json::Value(*code));
    return srv::Response::json(json::Value(std::move(out)));
  });

  server.route("POST", "/admin/library", [&](const srv::Request& r) {
    auto body = json::parse(r.body);
    auto email = body ? string_of(*body, "email") : std::nullopt;
    auto id = body ? string_of(*body, "id") : std::nullopt;
    auto name = body ? string_of(*body, "name") : std::nullopt;
    if (!email || !id || !name) return srv::Response::error(400, "email, id and name are required");
    server.add_library(*email, *id, *name);
    return srv::Response::json(json::Value(json::Object{}));
  });

  server.route("POST", "/admin/state", [&](const srv::Request& r) {
    auto body = json::parse(r.body);
    auto email = body ? string_of(*body, "email") : std::nullopt;
    if (!email) return srv::Response::error(400, "email is required");
    json::Array lines;
    for (const auto& [id, name] : server.libraries(*email))
      lines.emplace_back(fmt::format("library {} {} {}", id, log.size(id), name));
    json::Object out;
    out.emplace_back("lines", json::Value(std::move(lines)));
    return srv::Response::json(json::Value(std::move(out)));
  });

  server.route("POST", "/admin/codes", [&](const srv::Request&) {
    json::Array lines;
    for (const auto& code : server.pending_codes()) lines.emplace_back(code);
    json::Object out;
    out.emplace_back("lines", json::Value(std::move(lines)));
    return srv::Response::json(json::Value(std::move(out)));
  });

  std::cout << "listening " << server.url() << std::endl;
  // A pipe on standard input that closes (whoever started it went away) also ends the server.
  struct stat in{};
  if (::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode)) {
    std::thread watch([] {
      char c;
      while (::read(STDIN_FILENO, &c, 1) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    });
    watch.detach();
  }
  int sig = 0;
  sigwait(&stop, &sig);
  // The stores below go when this returns, and the state is saved whole: no request may still be
  // using them.
  server.stop();
  if (state) {
    json::Array names;
    {
      std::lock_guard lock(mu);
      for (const auto& a : accounts) names.emplace_back(a);
    }
    json::Object all;
    all.emplace_back("port", json::Value(static_cast<std::uint64_t>(server.port())));
    all.emplace_back("accounts", json::Value(std::move(names)));
    all.emplace_back("server", server.save_state());
    all.emplace_back("log", log.save_state(*state));
    all.emplace_back("media", media.save_state(*state));
    state->save(json::Value(std::move(all)));
  }
  return 0;
}

int admin(std::string_view url, std::string_view path, json::Object body) {
  auto reply = brisolt::sync::post(url, path, std::nullopt, json::Value(std::move(body)));
  if (!reply) {
    std::cerr << "account_server: " << reply.error().display() << "\n";
    return 1;
  }
  if (auto code = string_of(*reply, "code")) std::cout << *code << "\n";
  if (const json::Value* lines = reply->is_object() ? reply->find("lines") : nullptr; lines && lines->is_array())
    for (const json::Value& line : lines->as_array())
      if (line.is_string()) std::cout << line.as_string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string_view cmd = args[0];
  args.erase(args.begin());
  if (cmd == "serve") {
    try {
      return serve(args);
    } catch (const std::exception& e) {
      std::cerr << "account_server: " << e.what() << "\n";
      return 1;
    }
  }
  if (cmd == "account" && args.size() == 2) {
    json::Object body;
    body.emplace_back("email", json::Value(std::string(args[1])));
    return admin(args[0], "/admin/account", std::move(body));
  }
  if (cmd == "library" && args.size() == 4) {
    json::Object body;
    body.emplace_back("email", json::Value(std::string(args[1])));
    body.emplace_back("id", json::Value(std::string(args[2])));
    body.emplace_back("name", json::Value(std::string(args[3])));
    return admin(args[0], "/admin/library", std::move(body));
  }
  if (cmd == "approve" && (args.size() == 2 || args.size() == 3)) {
    json::Object body;
    body.emplace_back("email", json::Value(std::string(args[1])));
    if (args.size() == 3) body.emplace_back("code", json::Value(std::string(args[2])));
    return admin(args[0], "/admin/approve", std::move(body));
  }
  if (cmd == "state" && args.size() == 2) {
    json::Object body;
    body.emplace_back("email", json::Value(std::string(args[1])));
    return admin(args[0], "/admin/state", std::move(body));
  }
  if (cmd == "codes" && args.size() == 1) return admin(args[0], "/admin/codes", json::Object{});
  return usage();
}
