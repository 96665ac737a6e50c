// The main of every GoogleTest program here. GoogleTest ends a program with
// status 0 when a test was skipped, skips every test of a suite whose set-up
// failed, and prints "[  SKIPPED ]" for both, which CTest's discovered tests
// would report as a skip. Here the printer is GoogleTest's own but for the
// skips: a skip is a failure, named with why, unless it was a host skip
// (HostSkip.h), which ends the program with kHostSkipStatus.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HostSkip.h"

namespace {

using testing::TestInfo;
using testing::UnitTest;

// Why info was skipped, or "" when it was not.
std::string SkipReason(const TestInfo& info) {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return "";
    for (int i = 0; i < result.total_part_count(); ++i) {
        const std::string message = result.GetTestPartResult(i).message();
        if (result.GetTestPartResult(i).skipped() && !message.empty()) return message;
    }
    return "its suite's set-up failed, or it skipped itself without a reason";
}

bool HostSkip(const std::string& reason) {
    const std::string mark = qpk::testing_support::kHostSkipMark;
    return reason.compare(0, mark.size(), mark) == 0;
}

std::string Name(const TestInfo& info) { return std::string(info.test_suite_name()) + "." + info.name(); }

// GoogleTest's printer, which it forwards every event to, but the end of a
// skipped test and the summary.
class Printer : public testing::TestEventListener {
public:
    explicit Printer(testing::TestEventListener* standard) : standard_(standard) {}

    void OnTestProgramStart(const UnitTest& unit) override { standard_->OnTestProgramStart(unit); }
    void OnTestIterationStart(const UnitTest& unit, int iteration) override {
        standard_->OnTestIterationStart(unit, iteration);
    }
    void OnEnvironmentsSetUpStart(const UnitTest& unit) override { standard_->OnEnvironmentsSetUpStart(unit); }
    void OnEnvironmentsSetUpEnd(const UnitTest& unit) override { standard_->OnEnvironmentsSetUpEnd(unit); }
    void OnTestSuiteStart(const testing::TestSuite& suite) override { standard_->OnTestSuiteStart(suite); }
    void OnTestStart(const TestInfo& info) override { standard_->OnTestStart(info); }
    void OnTestPartResult(const testing::TestPartResult& result) override { standard_->OnTestPartResult(result); }
    void OnTestEnd(const TestInfo& info) override {
        const std::string reason = SkipReason(info);
        if (reason.empty()) return standard_->OnTestEnd(info);
        if (HostSkip(reason)) {
            hostSkips_.push_back(Name(info) + ": " + reason.substr(std::string(qpk::testing_support::kHostSkipMark).size()));
            std::printf("[ HOST SKIP] %s\n", hostSkips_.back().c_str());
        } else {
            failedSkips_.push_back(Name(info) + ": skipped: " + reason);
            std::printf("[  FAILED  ] %s\n", failedSkips_.back().c_str());
        }
        std::fflush(stdout);
    }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override { standard_->OnTestSuiteEnd(suite); }
    void OnEnvironmentsTearDownStart(const UnitTest& unit) override { standard_->OnEnvironmentsTearDownStart(unit); }
    void OnEnvironmentsTearDownEnd(const UnitTest& unit) override { standard_->OnEnvironmentsTearDownEnd(unit); }
    void OnTestIterationEnd(const UnitTest& unit, int) override {
        std::printf("[==========] %d tests from %d test suites ran.\n", unit.test_to_run_count(),
                    unit.test_suite_to_run_count());
        std::printf("[  PASSED  ] %d tests.\n", unit.successful_test_count());
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite& suite = *unit.GetTestSuite(s);
            if (suite.ad_hoc_test_result().Failed())
                std::printf("[  FAILED  ] %s: its SetUpTestSuite or TearDownTestSuite failed\n", suite.name());
            for (int t = 0; t < suite.total_test_count(); ++t)
                if (suite.GetTestInfo(t)->result()->Failed())
                    std::printf("[  FAILED  ] %s\n", Name(*suite.GetTestInfo(t)).c_str());
        }
        for (const std::string& line : failedSkips_) std::printf("[  FAILED  ] %s\n", line.c_str());
        for (const std::string& line : hostSkips_) std::printf("[ HOST SKIP] %s\n", line.c_str());
        std::fflush(stdout);
    }
    void OnTestProgramEnd(const UnitTest& unit) override { standard_->OnTestProgramEnd(unit); }

    bool AnyFailedSkip() const { return !failedSkips_.empty(); }
    bool AnyHostSkip() const { return !hostSkips_.empty(); }

private:
    std::unique_ptr<testing::TestEventListener> standard_;
    std::vector<std::string> hostSkips_;
    std::vector<std::string> failedSkips_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = UnitTest::GetInstance()->listeners();
    testing::TestEventListener* standard = listeners.Release(listeners.default_result_printer());
    auto owned = std::make_unique<Printer>(standard);
    const Printer* printer = owned.get();
    listeners.Append(owned.release());  // the listener list owns it
    const int status = RUN_ALL_TESTS();
    if (status != 0 || printer->AnyFailedSkip()) return 1;
    return printer->AnyHostSkip() ? qpk::testing_support::kHostSkipStatus : 0;
}
