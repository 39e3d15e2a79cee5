// Picks the repository backend from the connect string.
#include "repository/session_factory.h"

#include <cctype>

#include "repository/oracle_backend.h"
#include "repository/sqlite/sqlite_session.h"

namespace qx::repository {
namespace {

constexpr char kForms[] =
    "use \"sqlite:PATH\" for the embedded repository or \"user/password@server\" for Oracle";

bool IsAbsolute(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');  // a Windows drive
}

bool HasSqlitePrefix(const std::string& s) {
  static const char kPrefix[] = "sqlite:";
  if (s.size() < sizeof kPrefix - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kPrefix; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != kPrefix[i]) return false;
  }
  return true;
}

// The connect string as an error message may show it: cut after the first ':' or '/', since
// what follows may be a password (postgres://user:password@host, user/password).
std::string Shown(const std::string& connect_string) {
  const size_t cut = connect_string.find_first_of(":/");
  if (cut == std::string::npos || cut + 1 == connect_string.size()) return connect_string;
  return connect_string.substr(0, cut + 1) + "...";
}

}  // namespace

ConnectTarget ParseConnectString(const std::string& connect_string,
                                 const std::string& program_directory) {
  ConnectTarget target;
  if (HasSqlitePrefix(connect_string)) {
    target.kind = ConnectTarget::Kind::kSqlite;
    target.sqlite_path = connect_string.substr(7);
    if (target.sqlite_path.empty()) {
      throw RepositoryError("The repository connect string \"sqlite:\" names no file; " +
                            std::string(kForms));
    }
    if (IsAbsolute(target.sqlite_path) || program_directory.empty()) {
      target.sqlite_file = target.sqlite_path;
    } else {
      std::string dir = program_directory;
      if (dir.back() != '/' && dir.back() != '\\') dir += '/';
      target.sqlite_file = dir + target.sqlite_path;
    }
    return target;
  }
  const size_t slash = connect_string.find('/');
  const size_t at = connect_string.rfind('@');
  // A URL ("postgres://user:password@host/db") is no Oracle user name before its slash.
  const bool url = slash != std::string::npos && slash > 0 && connect_string[slash - 1] == ':' &&
                   slash + 1 < connect_string.size() && connect_string[slash + 1] == '/';
  if (!url && slash != std::string::npos && at != std::string::npos && slash > 0 && at > slash &&
      at + 1 < connect_string.size()) {
    target.kind = ConnectTarget::Kind::kOracle;
    target.user = connect_string.substr(0, slash);
    target.password = connect_string.substr(slash + 1, at - slash - 1);
    target.server = connect_string.substr(at + 1);
    return target;
  }
  throw RepositoryError("The repository connect string \"" + Shown(connect_string) +
                        "\" has neither accepted form; " + kForms);
}

std::unique_ptr<Session> CreateSession(const ConnectTarget& target, bool create_sqlite_file) {
  if (target.kind == ConnectTarget::Kind::kSqlite) {
    return sqlite::CreateSqliteSession(target.sqlite_file, target.sqlite_path, create_sqlite_file);
  }
  return CreateOracleSession(target.user, target.password, target.server);
}

std::unique_ptr<Session> Session::Create(const std::string& connect_string,
                                         const std::string& program_directory) {
  return CreateSession(ParseConnectString(connect_string, program_directory), false);
}

}  // namespace qx::repository
