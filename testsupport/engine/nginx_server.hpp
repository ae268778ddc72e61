// Benchmarks only: nginx serving a folder on a loopback port, and small process helpers.
// Header-only so that a benchmark needs nothing but this include; it is never used by tests.
//
//   NginxServer nginx(NginxServer::find(), prefix_folder, served_folder);
//   if (!nginx.running()) ...skip...
//   ... client with origin nginx.origin() ...
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ravn::test {

// The first of `candidates` that can be executed; empty when none.
inline std::string find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

// Starts `args` (an absolute program and its arguments) without a shell; -1 on failure.
inline pid_t spawn_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs `args` to its end; its exit code, or -1.
inline int run_program(const std::vector<std::string>& args) {
  pid_t pid = spawn_program(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NginxServer {
 public:
  // The installed nginx binary, or empty (install it with: apt-get install nginx-light).
  static std::string find() {
    return find_program({"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"});
  }

  NginxServer(const std::string& binary, const std::filesystem::path& prefix,
              const std::filesystem::path& root) {
    std::filesystem::create_directories(prefix / "logs");
    port_ = free_port();
    const auto conf = prefix / "nginx.conf";
    std::ofstream(conf) << fmt::format(R"(worker_processes 4;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  types {{ }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    root {2};
  }}
}}
)",
                                       prefix.string(), port_, root.string());
    pid_ = spawn_program({binary, "-p", prefix.string(), "-c", conf.string(), "-g", "daemon off;"});
    for (int i = 0; i < 500 && pid_ > 0 && !port_open(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NginxServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool running() const { return pid_ > 0 && port_open(port_); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  static bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ravn::test
