// Kills the publisher at its two durable steps: a child process accepts an event (and, for the
// second step, has the relay commit it) and is SIGKILLed between the outbox append and the queue
// offer, or between the watermark's Advance and the outbox removal. The next start resumes the
// entry, publishes it once and settles it: the outbox ends empty and a watermark already on disk
// is not written again.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/remote/outbound/publisher.h"
#include "internal/remote/outbound/publisher_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::Outbound;
using testutil::RelayPublishDouble;

struct Case {
  const char* Step;
  bool Durable;    // durable delta mode: the receipt becomes a watermark
  bool Published;  // the relay had the event before the kill
};

// A publisher without tasks over the outbox at root: the test takes each step itself.
RemotePublishAdapterOptions Options(RelayPublishDouble& relay, const std::string& root) {
  RemotePublishAdapterOptions o;
  o.Client = &relay;
  o.OutboxRoot = root;
  o.StartTasks = false;
  return o;
}

[[noreturn]] void Child(const std::string& root, const Case& c) {
  testing::SetPublisherStepHook([step = std::string(c.Step)](std::string_view s) {
    if (s == step) ::kill(::getpid(), SIGKILL);
  });
  RelayPublishDouble relay;
  relay.SetDurable(c.Durable);
  RemotePublishAdapter p(base::Background(), Options(relay, root));
  p.PublishOutbound(Outbound("e1", "artifact-1"));
  auto next = p.NextEventWithSource(base::Background());
  if (!next) ::_exit(3);
  p.Publish(base::Background(), {next->Event}, next->Source);
  ::_exit(4);  // the step was never reached
}

struct FileStamp {
  ino_t Ino = 0;
  int64_t MtimeNs = 0;
};
std::optional<FileStamp> Stamp(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_type == DT_REG) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  if (names.size() != 1) return std::nullopt;
  struct stat st{};
  if (::stat((dir + "/" + names.front()).c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The publisher's tasks of one case outlive it (the real clock's timer thread): each child is
// the test program started again, not a fork.
TEST(PublisherCrashTest, AKillAtEachDurableStepIsPublishedAndSettledOnceAfterRestart) {
  const Case cases[] = {
      {"publish-appended", false, false},
      {"publish-appended", true, false},
      {"settle-watermark-advanced", true, true},
  };
  if (torvelin::testing::InChild()) {
    Child(torvelin::testing::ChildArg("root"),
          cases[std::stoi(torvelin::testing::ChildArg("case"))]);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.Step) + (c.Durable ? " (durable)" : ""));
    torvelin::testing::TempDir dir;
    const std::string root = dir.Join("state/outbox");
    const std::string marks = dir.Join("state/publish-watermarks");
    const pid_t pid = torvelin::testing::SpawnChild({{"root", root}, {"case", std::to_string(i)}});
    ASSERT_GE(pid, 0);
    const int status = torvelin::testing::WaitChild(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::optional<FileStamp> before = Stamp(marks);
    EXPECT_EQ(before.has_value(), c.Published);

    RelayPublishDouble relay;
    relay.SetDurable(c.Durable);
    RemotePublishAdapter p(base::Background(), Options(relay, root));
    p.Resume(base::Background());
    auto next = p.NextEventWithSource(base::Background());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Event.EventID, "e1");
    p.Publish(base::Background(), {next->Event}, next->Source);
    EXPECT_TRUE(p.QueuesIdle());
    ASSERT_EQ(relay.Calls().size(), 1u);
    auto left = p.OutboxStore()->List();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
    if (c.Durable) {
      const std::optional<FileStamp> after = Stamp(marks);
      ASSERT_TRUE(after.has_value());
      if (before) {
        EXPECT_EQ(after->Ino, before->Ino);
        EXPECT_EQ(after->MtimeNs, before->MtimeNs);
      }
    }
  }
}

}  // namespace
}  // namespace torvelin::remote::outbound
