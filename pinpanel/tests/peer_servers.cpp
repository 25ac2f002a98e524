#include "peer_servers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "http_client.h"

namespace pinpanel_test {
namespace {

namespace fs = std::filesystem;
using devsim::testkit::Program;

constexpr PeerInfo kPeers[] = {
    {Peer::busybox, "busybox", "busybox", "busybox-static", false, true, true},
    {Peer::lighttpd, "lighttpd", "lighttpd", "lighttpd", false, true, true},
    {Peer::mini_httpd, "mini_httpd", "mini_httpd", "mini-httpd", true, false, false},
    {Peer::python, "python", "python3", "python3", false, false, true},
};

std::string which(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The distribution's python, whose http.server this is.
std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : which("python3"); }

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

void copy_program(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

// The variables a program on the simulated device needs, without PATH.
std::vector<std::string> device_variables() {
  std::vector<std::string> vars;
  for (const auto& v : sim_environment())
    if (v.rfind("PATH=", 0) != 0 && v.rfind("FIELDKIT_EMULATOR=", 0) != 0) vars.push_back(v);
  return vars;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The user an unprivileged server runs as, when the test runs as root.
constexpr const char* kUnprivileged = "nobody";

// Gives the whole tree under dir to uid, so the simulator's files are the
// server's own.
void give_to(const std::string& dir, uid_t uid, gid_t gid) {
  if (chown(dir.c_str(), uid, gid) != 0) return;
  for (const auto& e : fs::recursive_directory_iterator(dir)) lchown(e.path().c_str(), uid, gid);
}

}  // namespace

const PeerInfo& info(Peer peer) {
  for (const auto& p : kPeers)
    if (p.peer == peer) return p;
  abort();
}

bool installed(Peer peer) {
  return peer == Peer::python ? !python().empty() : !which(info(peer).program).empty();
}

PeerServer::PeerServer(Peer peer, const std::string& dir) : peer_(peer) {
  // The port is free when chosen but may be taken before the server binds
  // it: then the server exits or another answers, and another port is tried.
  for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = prepare(dir, port_);
    std::vector<std::string> env = sim_environment();
    if (peer == Peer::lighttpd || peer == Peer::mini_httpd) {
      // These hand their programs a fresh environment: the server itself
      // runs off the simulator.
      env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& v) {
        return v.rfind("LD_PRELOAD=", 0) == 0;
      }), env.end());
    }
    auto server = std::make_unique<Program>(argv, Program::Options{.env = env});
    if (server->started() && wait_ready(*server)) {
      server_ = std::move(server);
    } else if (server->started()) {
      Program::Result r = server->finish(std::chrono::seconds(5));
      failure_ = r.err + r.out;
    } else {
      failure_ = "cannot start " + argv[0];
    }
  }
}

PeerServer::~PeerServer() {
  if (!server_) return;
  server_->signal(SIGTERM);
  server_->finish(std::chrono::seconds(10));
}

std::vector<std::string> PeerServer::prepare(const std::string& dir, int port) {
  const std::string www = dir + "/www", cgi_bin = www + "/cgi-bin";
  fs::create_directories(cgi_bin);
  write_file(www + "/ready.txt", "ready\n");
  const std::string panel = env_or_die("PINPANEL_CGI"), state = env_or_die("PINSTATE_CGI");
  const std::string p = std::to_string(port);
  switch (peer_) {
    case Peer::busybox:
      // As the README has it: pinpanel-serve.
      return {"/bin/bash", env_or_die("PINPANEL_SERVE"), "-p", p, "-c", panel, www};

    case Peer::lighttpd: {
      copy_program(panel, cgi_bin + "/pinpanel.cgi");
      copy_program(state, cgi_bin + "/pinstate.cgi");
      std::string conf = "server.document-root = \"" + www + "\"\n"
                         "server.bind = \"127.0.0.1\"\n"
                         "server.port = " + p + "\n"
                         "server.errorlog = \"" + dir + "/lighttpd.log\"\n"
                         "server.modules += (\"mod_cgi\", \"mod_setenv\")\n"
                         "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\".cgi\" => \"\") }\n"
                         "mimetype.assign = (\".html\" => \"text/html\", \".txt\" => \"text/plain\")\n"
                         "setenv.add-environment = (";
      const char* separator = "";
      for (const auto& v : device_variables()) {
        const size_t eq = v.find('=');
        conf += separator + ("\"" + v.substr(0, eq) + "\" => \"" + v.substr(eq + 1) + "\"");
        separator = ", ";
      }
      conf += ")\n";
      write_file(dir + "/lighttpd.conf", conf);
      return {which("lighttpd"), "-D", "-f", dir + "/lighttpd.conf"};
    }

    case Peer::mini_httpd: {
      // Each program behind a wrapper that gives it the device's variables.
      const std::string programs = dir + "/programs";
      fs::create_directories(programs);
      for (const auto& [from, name] : {std::pair{panel, "pinpanel.cgi"}, std::pair{state, "pinstate.cgi"}}) {
        copy_program(from, programs + "/" + name);
        std::string wrapper = "#!/bin/sh\n";
        for (const auto& v : device_variables()) wrapper += "export " + quoted(v) + "\n";
        wrapper += "exec " + quoted(programs + "/" + name) + " \"$@\"\n";
        write_file(cgi_bin + "/" + name, wrapper, 0755);
      }
      // Started as root it would become nobody; the test's user keeps it.
      const passwd* self = getpwuid(geteuid());
      return {which("mini_httpd"), "-D", "-h", "127.0.0.1", "-p", p, "-d", www, "-c", "cgi-bin/*", "-u",
              self ? self->pw_name : "root", "-l", dir + "/mini_httpd.log"};
    }

    case Peer::python: {
      copy_program(panel, cgi_bin + "/pinpanel.cgi");
      copy_program(state, cgi_bin + "/pinstate.cgi");
      std::vector<std::string> argv{python(), "-m", "http.server", "--cgi", "--bind", "127.0.0.1", "-d", www, p};
      if (geteuid() == 0) {
        // Run as root it would switch its programs to nobody with the
        // device out of their reach: it runs as that user, owning the device.
        const passwd* user = getpwnam(kUnprivileged);
        if (!user) return {"/bin/false"};
        give_to(dir, user->pw_uid, user->pw_gid);
        argv.insert(argv.begin(), {which("setpriv"), "--reuid=" + std::to_string(user->pw_uid),
                                   "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"});
      }
      return argv;
    }
  }
  return {"/bin/false"};
}

// Up once it serves the test's own file (not another program that took the
// port) and is still running; false if it exits first or stays silent 20 s.
bool PeerServer::wait_ready(Program& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server.running()) return false;
    auto r = http_request(port_, "GET", "/ready.txt");
    if (r && r->status == 200 && r->body == "ready\n") return server.running();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pinpanel_test
