// Start-up and teardown of the real executable in a temporary program directory.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#endif
#include <signal.h>
#include <unistd.h>

#include "support/test_util.h"

namespace qx::test {
namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyFileTo(BinaryPath("qxservice"), dir_.File("qxservice"));
    CopyFileTo(BinaryPath("qxadmin"), dir_.File("qxadmin"));
  }
  // Runs the service until it ends by itself (a failed start) and returns its exit code;
  // what it wrote to standard error is in err_.
  int RunToFailure() {
    const ProgramOutcome o = RunProgramSplit({dir_.File("qxservice")}, 30000);
    err_ = o.err;
    return o.code;
  }
  // Every line of the error log was written to standard error as well.
  void ExpectErrorsOnStderr() {
    for (const std::string& e : ErrorLog()) {
      EXPECT_NE(err_.find("qxservice: " + e + "\n"), std::string::npos) << e << "\nstderr: " << err_;
    }
  }
  std::vector<std::string> ServiceLog() { return LogMessages(dir_.File("qxservice.log")); }
  std::vector<std::string> ErrorLog() { return LogMessages(dir_.File("qxerror.log")); }
  void WriteIni(const std::string& body) { WriteText(dir_.File("qxservice.ini"), body); }
  void InitRepository() {
    std::string out;
    ASSERT_EQ(RunProgram({dir_.File("qxadmin"), "init", "sqlite:repo.db"}, &out), 0) << out;
  }

  TempDir dir_;
  std::string err_;
};

TEST_F(Lifecycle, MissingIniFileFailsTheStart) {
  EXPECT_NE(RunToFailure(), 0);
  ASSERT_TRUE(Exists(dir_.File("qxerror.log")));
  const auto errors = Lines(ReadText(dir_.File("qxerror.log")));
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected = "Cannot find service initialization file " + dir_.File("qxservice.ini");
  EXPECT_EQ(errors[0].substr(errors[0].size() - expected.size()), expected);
  EXPECT_EQ(ServiceLog(), std::vector<std::string>{"Service successfully shutdown."});
  EXPECT_EQ(err_, "qxservice: " + expected + "\n");
}

TEST_F(Lifecycle, EachStartFailureIsReportedInItsLogs) {
  // Empty connect string: error log only.
  WriteIni("[Service]\nrpstConnStr=\n");
  EXPECT_NE(RunToFailure(), 0);
  EXPECT_EQ(ErrorLog(), std::vector<std::string>{"Invalid repository connect string."});
  EXPECT_EQ(ServiceLog(), std::vector<std::string>{"Service successfully shutdown."});
  ExpectErrorsOnStderr();

  // The repository cannot be opened: both logs.
  WriteIni("[Service]\nrpstConnStr=sqlite:/nonexistent/dir/repo.db\n");
  EXPECT_NE(RunToFailure(), 0);
  ASSERT_EQ(ErrorLog().size(), 1u);
  EXPECT_EQ(ErrorLog()[0].rfind("Database repository connection error: ", 0), 0u);
  EXPECT_EQ(ServiceLog().front(), ErrorLog()[0]);
  ExpectErrorsOnStderr();

  // Connected, but no schema: error log only.
  WriteText(dir_.File("empty.db"), "");
  WriteIni("[Service]\nrpstConnStr=sqlite:empty.db\n");
  EXPECT_NE(RunToFailure(), 0);
  EXPECT_EQ(ErrorLog(), std::vector<std::string>{"Repository is not installed under schema main"});
  EXPECT_EQ(ServiceLog().front(), "Successfully connected to the Quorvex database repository.");
  ExpectErrorsOnStderr();

  // Schema present, nothing to monitor.
  InitRepository();
  WriteIni("[Service]\nrpstConnStr=sqlite:repo.db\nDeadConnectionTimeout=0x3C\nsqlHistCacheCount=ten\n");
  EXPECT_NE(RunToFailure(), 0);
  EXPECT_EQ(ErrorLog(),
            std::vector<std::string>{"Unable to find any services to monitor in the repository."});
  const std::vector<std::string> expected_service_log = {
      "Successfully connected to the Quorvex database repository.",
      "Dead connection timeout is 60 seconds.",
      "SQL history cache size 100 records.",
      "SQL cache size 500 records.",
      "Service successfully shutdown."};
  EXPECT_EQ(ServiceLog(), expected_service_log);
  ExpectErrorsOnStderr();

  // Named services absent from the repository: one line per name, then the list exactly as
  // configured; both logs.
  WriteIni("[Service]\nrpstConnStr=sqlite:repo.db\nMonitorServices= orcl , Prod\n");
  EXPECT_NE(RunToFailure(), 0);
  const auto absent = [](const std::string& name) {
    return "Unable to load service \"" + name + "\" named in MonitorServices: the database "
           "repository under schema main@repo.db holds no service of that name.";
  };
  const std::string msg =
      "Unable to load any services to monitor from the database repository. Please ensure that "
      "Quorvex database repository under schema main@repo.db contains configuration for the "
      "following services: orcl , Prod";
  EXPECT_EQ(ErrorLog(), (std::vector<std::string>{absent("ORCL"), absent("PROD"), msg}));
  EXPECT_EQ(ServiceLog()[ServiceLog().size() - 2], msg);
  ExpectErrorsOnStderr();
}

TEST_F(Lifecycle, ConnectStringOfNeitherFormIsReportedEverywhereWithoutItsSecret) {
  WriteIni("[Service]\nrpstConnStr=postgres://qx:s3cret@db.example/quorvex\n");
  EXPECT_EQ(RunToFailure(), 1);
  const std::string msg =
      "Service failed on start: The repository connect string \"postgres:...\" has neither "
      "accepted form; use \"sqlite:PATH\" for the embedded repository or "
      "\"user/password@server\" for Oracle";
  EXPECT_EQ(ErrorLog(), std::vector<std::string>{msg});
  EXPECT_EQ(ServiceLog(), (std::vector<std::string>{msg, "Service successfully shutdown."}));
  EXPECT_EQ(err_, "qxservice: " + msg + "\n");
}

TEST_F(Lifecycle, CommandLineAnswersHelpAndVersionAndRefusesUnknownArguments) {
  TempDir units;
  const std::vector<std::string> env = {"QX_SYSTEMD_UNIT_DIR=" + units.path()};
  for (const char* help : {"--help", "-h", "/?", "-HELP"}) {
    const ProgramOutcome o = RunProgramSplit({dir_.File("qxservice"), help}, 10000, env);
    EXPECT_EQ(o.code, 0) << help;
    EXPECT_EQ(o.out.rfind("Usage: qxservice", 0), 0u) << help;
    for (const std::string& word : {std::string("/INSTALL [/USER=NAME]"), std::string("/REPLAY"),
                                    std::string("qxservice.ini"), std::string("qxerror.log"),
                                    std::string("syslog"), dir_.Dir()}) {
      EXPECT_NE(o.out.find(word), std::string::npos) << help << " lacks " << word;
    }
    EXPECT_EQ(o.err, "");
  }
  const ProgramOutcome version = RunProgramSplit({dir_.File("qxservice"), "--version"}, 10000);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("qxservice ", 0), 0u);
  EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos);

  // Nothing is started, installed or written for a command line with an unknown word.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"/INSTALL", "now"}, {"start"}, {"/USER=nobody"}, {"/install", "/user="}};
  for (const auto& args : bad) {
    std::vector<std::string> argv = {dir_.File("qxservice")};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramOutcome o = RunProgramSplit(argv, 10000, env);
    EXPECT_EQ(o.code, 2) << args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Usage: qxservice"), std::string::npos) << o.err;
  }
  EXPECT_NE(RunProgramSplit({dir_.File("qxservice"), "--bogus"}, 10000).err.find("\"--bogus\""),
            std::string::npos);
  EXPECT_FALSE(Exists(dir_.File("qxservice.log")));
  EXPECT_FALSE(Exists(dir_.File("qxerror.log")));
  EXPECT_FALSE(Exists(dir_.File("qxservice.lock")));
  EXPECT_FALSE(Exists(units.File("quorvexservice.service")));
}

#ifndef _WIN32  // the systemd unit is a Linux fact; the Windows service is checked with sc
TEST_F(Lifecycle, InstallWritesAUnitWithTheLeastPrivilegesTheServicesNeed) {
  TempDir units;
  const std::vector<std::string> env = {"QX_SYSTEMD_UNIT_DIR=" + units.path()};
  const std::string unit_file = units.File("quorvexservice.service");
  const auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  std::string out;

  // Nothing configured yet: every capability is assumed, and the unit says so.
  EXPECT_EQ(RunProgram({dir_.File("qxservice"), "/install"}, &out, 10000, env), 0);
  EXPECT_EQ(out, "Service installed successfully\n");
  std::string unit = ReadText(unit_file);
  for (const std::string& line :
       {"ExecStart=\"" + dir_.File("qxservice") + "\"", std::string("Restart=on-failure"),
        std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
        "ReadWritePaths=\"" + dir_.path() + "\"", std::string("ProtectHome=yes"),
        std::string("PrivateTmp=yes"), std::string("LimitNOFILE=65536"), std::string("TasksMax=65536"),
        std::string("AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE"),
        std::string("CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE")}) {
    EXPECT_TRUE(has(unit, line)) << line << "\n" << unit;
  }
  EXPECT_EQ(unit.find("User="), std::string::npos);
  EXPECT_NE(unit.find("# Assumed: passive services"), std::string::npos) << unit;
  EXPECT_FALSE(Exists(dir_.File("qxservice.log")));
  EXPECT_FALSE(Exists(dir_.File("qxerror.log")));

  // Read from the repository: one active service on high ports needs no capability at all;
  // a passive one needs capture, a managing port below 1024 the bind capability.
  InitRepository();
  const auto add = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {dir_.File("qxadmin"), "-r", "sqlite:repo.db", "service",
                                     "add"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(RunProgram(argv, &out), 0) << out;
  };
  add({"--name", "HIGH", "--oracle-host", "127.0.0.1", "--oracle-port", "1521", "--work-port",
       "15220", "--manage-port", "15230"});
  add({"--name", "WIRE", "--oracle-host", "127.0.0.1", "--oracle-port", "1521", "--work-port",
       "0", "--manage-port", "15231", "--ip-interface", "127.0.0.1"});
  add({"--name", "LOW", "--oracle-host", "127.0.0.1", "--oracle-port", "1521", "--work-port",
       "15222", "--manage-port", "1001"});
  WriteIni("[Service]\nrpstConnStr=sqlite:repo.db\nMonitorServices=high\n");
  const bool nobody = getpwnam("nobody") != nullptr;
  const std::string user = nobody ? "nobody" : "root";
  ProgramOutcome o =
      RunProgramSplit({dir_.File("qxservice"), "-INSTALL", "/user=" + user}, 10000, env);
  EXPECT_EQ(o.code, 0) << o.err;
  unit = ReadText(unit_file);
  EXPECT_TRUE(has(unit, "User=" + user)) << unit;
  EXPECT_TRUE(has(unit, "AmbientCapabilities=")) << unit;
  EXPECT_TRUE(has(unit, "CapabilityBoundingSet=")) << unit;
  EXPECT_NE(unit.find("# Service HIGH: active, working port 15220, managing port 15230."),
            std::string::npos) << unit;
  // The temporary program directory belongs to root alone: nobody is told it cannot write it.
  if (nobody && geteuid() == 0) {
    EXPECT_NE(o.err.find("user nobody may not be able to write " + dir_.path()),
              std::string::npos) << o.err;
  }

  WriteIni("[Service]\nrpstConnStr=sqlite:repo.db\nMonitorServices=HIGH,wire,LOW,NOPE\n");
  o = RunProgramSplit({dir_.File("qxservice"), "/INSTALL", "/USER=" + user, "/SILENT"}, 10000,
                      env);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  unit = ReadText(unit_file);
  EXPECT_TRUE(has(unit, "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE"))
      << unit;
  EXPECT_NE(unit.find("# Service NOPE is not in the repository"), std::string::npos) << unit;

  // An unknown user: refused, the unit is left as it was.
  o = RunProgramSplit({dir_.File("qxservice"), "/INSTALL", "/USER=no-such-user-qx"}, 10000, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("There is no user named no-such-user-qx"), std::string::npos) << o.err;
  EXPECT_EQ(ReadText(unit_file), unit);

  EXPECT_EQ(RunProgram({dir_.File("qxservice"), "-UNINSTALL", "/Silent"}, &out, 10000, env), 0);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(Exists(unit_file));
  EXPECT_NE(RunProgram({dir_.File("qxservice"), "-uninstall"}, &out, 10000, env), 0);
  EXPECT_NE(out.find("Service \"QuorvexService\" failed to uninstall with error: \""),
            std::string::npos);
  EXPECT_FALSE(Exists(dir_.File("qxservice.log")));
}
#endif

TEST_F(Lifecycle, RestartEmptiesBothLogs) {
  WriteIni("[Service]\nrpstConnStr=\n");
  RunToFailure();
  RunToFailure();
  EXPECT_EQ(ErrorLog().size(), 1u);
  EXPECT_EQ(ServiceLog().size(), 1u);
}

}  // namespace
}  // namespace qx::test
