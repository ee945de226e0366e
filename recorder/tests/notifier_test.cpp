#include "harness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <algorithm>
#include <thread>

namespace {

std::vector<uint8_t> record(const std::string &path, uint32_t id) {
  std::vector<uint8_t> out(NOTIFICATION_RECORD_MAX);
  int n = encode_notification(path.c_str(), id, out.data());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class NotifierTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    close_notification_channels();
  }
  void TearDown() override {
    close_notification_channels();
    RecorderTest::TearDown();
  }
  /* Instances as the option passes make them, one -o per storage. */
  void make(std::vector<std::string> words) {
    words.push_back("--notify-journal");
    words.push_back(dir_ + "/journal");
    ASSERT_EQ(configure(words), -1);
  }
  std::vector<uint8_t> drain(uint32_t *next) {
    while (dispatch_notification(next)) {
    }
    close_notification_channels();
    return read_all(dir_ + "/journal");
  }
};

TEST(NotificationRecord, LayoutAndLimits) {
  EXPECT_EQ(record("abc", 7),
            (std::vector<uint8_t>{0x00, 0x0D, 0x01, 0x00, 0x03, 'a', 'b', 'c', 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07}));
  auto big = record(std::string(256, 'p'), 0x01020304);
  ASSERT_EQ(big.size(), 268u);
  EXPECT_EQ(big[0] << 8 | big[1], 266);
  EXPECT_EQ(std::vector<uint8_t>(big.end() - 4, big.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
  uint8_t out[NOTIFICATION_RECORD_MAX];
  EXPECT_EQ(encode_notification(std::string(257, 'p').c_str(), 1, out), -1);
}

TEST(NotificationRecord, ReaderOfJournalBytes) {
  auto r = record("/d/1.pcap", 9);
  EXPECT_EQ(notification_record_size(r.data(), r.size()), static_cast<int>(r.size()));
  for (size_t cut : {size_t{0}, size_t{4}, size_t{5}, r.size() - 1})
    EXPECT_EQ(notification_record_size(r.data(), cut), 0) << cut;
  struct Case {
    size_t at;
    uint8_t value;
  } damage[] = {{0, 0xff}, {1, 0x05}, {2, 3}, {4, 0x08}, {r.size() - 7, 9}, {r.size() - 5, 5}};
  for (auto &d : damage) {
    auto bad = r;
    bad[d.at] = d.value;
    EXPECT_EQ(notification_record_size(bad.data(), bad.size()), -1) << d.at;
  }
}

TEST_F(NotifierTest, FileOrderAcrossStoragesAndInstances) {
  make({"-i", "a", "-i", "b", "-o", dir_ + "/a0", "-o", dir_ + "/b0", "-o", dir_ + "/a1", "-o", dir_ + "/b1"});
  capture_instance *a = instances[0], *b = instances[1];
  ASSERT_EQ(a->storage_count, 2u);
  uint32_t next[MAX_INSTANCES] = {};
  /* File 1 of a arrives (storage 1) before file 0 (storage 0); b's file 1 is lost. */
  push_notification(a, "/a1/1.pcap", 1, 1);
  push_notification(b, "/b0/0.pcap", 0, 0);
  EXPECT_EQ(dispatch_notification(next), 1);  /* b's file 0 goes; a waits for its file 0 */
  EXPECT_EQ(dispatch_notification(next), 0);
  push_lost_notification(b, 1, 1);
  push_notification(b, "/b0/2.pcap", 2, 0);
  push_notification(a, "/a0/0.pcap", 0, 0);
  auto journal = drain(next);
  /* The writers journal each file as it completes, in file order per
   * instance: a's file 1 waits for its file 0. */
  std::vector<uint8_t> expected;
  for (auto r : {record("/b0/0.pcap", 0), record("/b0/2.pcap", 2), record("/a0/0.pcap", 0), record("/a1/1.pcap", 1)})
    expected.insert(expected.end(), r.begin(), r.end());
  EXPECT_EQ(journal, expected);
  EXPECT_EQ(next[0], 2u);
  EXPECT_EQ(next[1], 3u);
  EXPECT_EQ(a->writer_states[0].notifications_delivered.load() + a->writer_states[1].notifications_delivered.load(), 2u);
  EXPECT_EQ(b->writer_states[1].notifications_delivered.load(), 1u);
  EXPECT_EQ(push_notification(a, nullptr, 2, 0), -2);
  /* A path that does not fit a node is passed over, never cut. */
  EXPECT_EQ(push_notification(a, ("/" + std::string(FILE_NOTIFICATION_PATH_SIZE, 'x')).c_str(), 2, 0), 0);
  push_notification(a, "/a0/3.pcap", 3, 0);
  auto more = drain(next);
  auto last = record("/a0/3.pcap", 3);
  EXPECT_EQ(std::vector<uint8_t>(more.end() - static_cast<long>(last.size()), more.end()), last);
  EXPECT_EQ(more.size(), expected.size() + last.size());
}

/* A journal that begins with a whole record keeps its whole records and
 * loses what follows them, whatever it is; an empty one, or one of zero
 * bytes only (a power loss grew it without its data), starts again. Each
 * passes the start-up check and then gets the new record. */
TEST_F(NotifierTest, JournalIsCutBackToItsWholeRecords) {
  make({"-o", dir_ + "/s"});
  const std::string journal = dir_ + "/journal";
  auto first = record("/s/0.pcap", 0);
  const std::string one(first.begin(), first.end());
  struct Case {
    const char *name;
    std::string before;
    size_t kept;
  } cases[] = {
      {"a record, then zeros", one + std::string(512, '\0'), one.size()},
      {"a record, then a torn one", one + one.substr(0, 7), one.size()},
      {"two records, then notes", one + one + "my notes\n", 2 * one.size()},
      {"zeros only", std::string(512, '\0'), 0},
      {"a zero byte", std::string(1, '\0'), 0},
      {"empty", "", 0},
  };
  auto second = record("/s/1.pcap", 1);
  for (const Case &c : cases) {
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << c.before;
    EXPECT_EQ(check_notify_journal(), 0) << c.name << log();
    EXPECT_EQ(journal_notification("/s/1.pcap", 1), 0) << c.name << log();
    close_notification_channels();
    auto expected = std::vector<uint8_t>(c.before.begin(), c.before.begin() + static_cast<long>(c.kept));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(read_all(journal), expected) << c.name;
    const std::string cut = "Notification journal " + journal + " ends with " + std::to_string(c.before.size() - c.kept) +
                            " bytes that are no whole record: cut back to " + std::to_string(c.kept) + " bytes";
    EXPECT_EQ(logged(cut), c.kept < c.before.size()) << c.name << log();
  }
}

/* Only a journal is ever appended to or cut: a link, a second name of
 * another file, or a file that neither begins with a whole record nor holds
 * only zeros, however short, is left as it is, refused at start-up and by
 * the notifier, with the reason. */
TEST_F(NotifierTest, WhatIsNoJournalIsRefusedNeverCutOrWrittenThrough) {
  make({"-o", dir_ + "/s"});
  const std::string journal = dir_ + "/journal", victim = dir_ + "/victim";
  auto first = record("/s/0.pcap", 0);
  const std::string records(first.begin(), first.end());
  const std::string no_journal = "it is not a notification journal (no record at byte 0): left as it is";
  struct Case {
    const char *name;
    std::string before;  // the journal's bytes; "@link" / "@hard": victim's
    std::string why;
  };
  const Case cases[] = {
      {"notes", "my notes\n", no_journal},
      {"a counter", "7\n", no_journal},
      {"four letters", "abcd", no_journal},
      {"one byte", "x", no_journal},
      {"a torn record alone", records.substr(0, 7), no_journal},
      {"zeros, then notes", std::string(64, '\0') + "notes", no_journal},
      {"symbolic link", "@link", "it is a symbolic link"},
      {"hard link", "@hard", "it has other hard links"},
  };
  auto clear_log = [this] {
    close_trace_log();
    if (truncate(log_.c_str(), 0) != 0) {
    }
  };
  for (const Case &c : cases) {
    unlink(journal.c_str());
    std::ofstream(victim, std::ios::binary) << "victim's text";
    const bool linked = c.before[0] == '@';
    if (c.before == "@link") ASSERT_EQ(symlink(victim.c_str(), journal.c_str()), 0);
    else if (c.before == "@hard") ASSERT_EQ(link(victim.c_str(), journal.c_str()), 0);
    else std::ofstream(journal, std::ios::binary) << c.before;
    clear_log();
    EXPECT_EQ(check_notify_journal(), EXIT_CONFIG_ERROR) << c.name;
    EXPECT_TRUE(logged("Failed to open notification journal " + journal + ": " + c.why)) << c.name << log();
    clear_log();
    EXPECT_EQ(journal_notification("/s/1.pcap", 1), -1) << c.name;
    EXPECT_TRUE(logged("Failed to open notification journal " + journal + ": " + c.why)) << c.name << log();
    EXPECT_FALSE(logged("cut back")) << c.name;
    close_notification_channels();
    std::ifstream in(linked ? victim : journal, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), linked ? "victim's text" : c.before) << c.name;
  }
  /* A journal of whole records, or none yet, passes. */
  unlink(journal.c_str());
  EXPECT_EQ(check_notify_journal(), 0);
  std::ofstream(journal, std::ios::binary) << records;
  EXPECT_EQ(check_notify_journal(), 0);
}

/* A listener that reads records until its peer closes. */
struct Listener {
  int fd = -1;
  std::string path;
  explicit Listener(const std::string &p) : path(p) {
    unlink(p.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
  }
  ~Listener() { close(fd); }
  /* Accepts one connection and reads what comes until the peer closes. */
  std::vector<uint8_t> accept_all() {
    int c = accept(fd, nullptr, nullptr);
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(c, buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + n);
    close(c);
    return got;
  }
};

TEST_F(NotifierTest, SocketGetsWhatTheJournalGetsAndReconnects) {
  std::string sock = dir_ + "/n.sock";
  make({"-o", dir_ + "/s", "--notify-socket", sock});
  capture_instance *inst = instances[0];
  uint32_t next[MAX_INSTANCES] = {};
  {
    Listener l(sock);
    push_notification(inst, "/s/0.pcap", 0, 0);
    push_notification(inst, "/s/1 $(touch x).pcap", 1, 0);
    while (dispatch_notification(next)) {
    }
    close_notification_channels();
    EXPECT_EQ(l.accept_all(), read_all(dir_ + "/journal"));
  }
  /* The listener is gone: the next record fails, the one after reconnects. */
  push_notification(inst, "/s/2.pcap", 2, 0);
  EXPECT_EQ(dispatch_notification(next), 1);
  EXPECT_TRUE(logged("Failed to connect to Unix socket"));
  Listener again(sock);
  push_notification(inst, "/s/3.pcap", 3, 0);
  std::vector<uint8_t> got;
  std::thread reader([&] { got = again.accept_all(); });
  EXPECT_EQ(dispatch_notification(next), 1);
  close_notification_channels();
  reader.join();
  EXPECT_EQ(got, record("/s/3.pcap", 3));
  EXPECT_EQ(read_all(dir_ + "/journal").size(), 3 * record("/s/0.pcap", 0).size() + record("/s/1 $(touch x).pcap", 1).size());
}

TEST_F(NotifierTest, CommandGetsPathAndIdAsArgumentsWithoutAShell) {
  std::string script = write_file("cmd.sh", "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"$(dirname \"$0\")/calls\"\n");
  chmod(script.c_str(), 0755);
  ASSERT_EQ(configure({"-o", dir_ + "/s", "--exec-cmd", script}), -1);
  capture_instance *inst = instances[0];
  std::string evil = dir_ + "/s/0 \"; touch " + dir_ + "/pwned; $(touch " + dir_ + "/pwned2).pcap";
  push_notification(inst, evil.c_str(), 0, 0);
  push_notification(inst, (dir_ + "/s/1.pcap").c_str(), 1, 0);
  uint32_t next[MAX_INSTANCES] = {};
  while (dispatch_notification(next)) {
  }
  EXPECT_EQ(reap_exec_children(true), 0);
  /* The commands run side by side: each once, with its own arguments. */
  std::ifstream in(dir_ + "/calls");
  std::vector<std::string> calls;
  for (std::string l; std::getline(in, l);) calls.push_back(l);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{evil + "|0", dir_ + "/s/1.pcap|1"}));
  EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/pwned2").c_str(), F_OK), 0);

  free(settings.exec_cmd);
  settings.exec_cmd = strdup("/nonexistent/cmd");
  EXPECT_EQ(run_exec_cmd("/s/2.pcap", 2), -1);
  EXPECT_TRUE(logged("Unable to execute '/nonexistent/cmd \"/s/2.pcap\" 2'"));
}

TEST_F(NotifierTest, ThreadServesEveryInstanceUntilAllAreDone) {
  make({"-i", "a", "-i", "b", "-o", dir_ + "/a", "-o", dir_ + "/b"});
  settings.user_changed.store(true);
  for (uint32_t i = 0; i < 2; i++) instances[i]->reader_started.store(1);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, notifier_thread, nullptr), 0);
  push_notification(instances[0], "/a/0.pcap", 0, 0);
  set_shutdown_stage(instances[0], writer_terminated);
  /* b's writer is still running: its files must still be announced, and an
   * id that never arrives must not hold the last one back. */
  push_notification(instances[1], "/b/0.pcap", 0, 0);
  push_notification(instances[1], "/b/2.pcap", 2, 0);
  usleep(50000);
  set_shutdown_stage(instances[1], writer_terminated);
  pthread_join(t, nullptr);
  close_notification_channels();
  std::vector<uint8_t> expected;
  for (auto r : {record("/a/0.pcap", 0), record("/b/0.pcap", 0), record("/b/2.pcap", 2)})
    expected.insert(expected.end(), r.begin(), r.end());
  EXPECT_EQ(read_all(dir_ + "/journal"), expected);
  EXPECT_TRUE(logged("No notification for file id 1 arrived"));
}


std::string joined(std::initializer_list<std::vector<uint8_t>> records) {
  std::string out;
  for (const auto &r : records) out.append(r.begin(), r.end());
  return out;
}

/* A list of pending files as the recorder writes it: headed by the place
 * its entries are named under. */
std::string list_of(const std::string &dir, std::initializer_list<std::vector<uint8_t>> records) {
  return joined({record(dir, UNKNOWN_FILE_ID - 1)}) + joined(records);
}

/* While a file is written, its storage's list names it and every file of
 * the storage still waiting for an earlier id of another storage: what a
 * kill would leave unannounced. */
TEST_F(NotifierTest, ListOfPendingFilesNamesWhatAKillCouldLose) {
  const std::string s0 = dir_ + "/s0", s1 = dir_ + "/s1";
  make({"-o", s0, "-o", s1});
  ASSERT_EQ(mkdir(s0.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(s1.c_str(), 0755), 0);
  capture_instance *inst = instances[0];
  auto list = [](const std::string &dir) {
    auto bytes = read_all(dir + "/.stovik.pending");
    return std::string(bytes.begin(), bytes.end());
  };
  note_named_file(inst, 1, (s1 + "/1.pcap").c_str(), 1);
  EXPECT_EQ(list(s1), list_of(s1, {record(s1 + "/1.pcap", 1)}));
  push_notification(inst, (s1 + "/1.pcap").c_str(), 1, 1);
  note_named_file(inst, 1, (s1 + "/3.pcap").c_str(), 3);
  EXPECT_EQ(list(s1), list_of(s1, {record(s1 + "/1.pcap", 1), record(s1 + "/3.pcap", 3)}));
  EXPECT_EQ(read_all(dir_ + "/journal").size(), 0u);
  note_named_file(inst, 0, (s0 + "/0.pcap").c_str(), 0);
  push_notification(inst, (s0 + "/0.pcap").c_str(), 0, 0);
  EXPECT_EQ(list(s0), list_of(s0, {record(s0 + "/0.pcap", 0)}));
  auto journal = read_all(dir_ + "/journal");
  EXPECT_EQ(std::string(journal.begin(), journal.end()), joined({record(s0 + "/0.pcap", 0), record(s1 + "/1.pcap", 1)}));
}

/* A killed run named files 4 to 9 in turn over two storages; the journal got
 * file 4. At start, once both storages are repaired, every later file still
 * there is announced once, in file order, after the leftover the repair
 * placed that no list names (its id unknown), and before the new run's
 * files, to the journal and the socket alike; a list that is no list is
 * ignored and said, and a run that ends well leaves no list behind. */
/* File ids wrap: a list without a place record whose first file has the
 * id such a record carries still announces that file. */
TEST_F(NotifierTest, AFileWithThePlaceRecordsIdIsAnnounced) {
  const std::string s0 = dir_ + "/s0", sock = dir_ + "/n.sock";
  make({"-o", s0, "--notify-socket", sock});
  capture_instance *inst = instances[0];
  ASSERT_EQ(mkdir(s0.c_str(), 0755), 0);
  std::ofstream(s0 + "/4.pcap") << "x";
  const std::string left = joined({record(s0 + "/4.pcap", UNKNOWN_FILE_ID - 1)});
  std::ofstream(s0 + "/.stovik.pending", std::ios::binary) << left;
  Listener listener(sock);
  std::vector<uint8_t> sent;
  std::thread reader([&] { sent = listener.accept_all(); });
  settle_announcements(inst, 0, {});
  uint32_t next[MAX_INSTANCES] = {};
  while (dispatch_notification(next)) {
  }
  close_notification_channels();
  reader.join();
  EXPECT_EQ(std::string(sent.begin(), sent.end()), left);
}

TEST_F(NotifierTest, StartAnnouncesWhatAKillLeftOnceInFileOrder) {
  const std::string s0 = dir_ + "/s0", s1 = dir_ + "/s1", s2 = dir_ + "/s2", sock = dir_ + "/n.sock";
  make({"-o", s0, "-o", s1, "-o", s2, "--notify-socket", sock});
  capture_instance *inst = instances[0];
  for (const std::string &d : {s0, s1, s2}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  for (const std::string &f : {s0 + "/4.pcap", s0 + "/6.pcap", s0 + "/left.pcap", s1 + "/5.pcap", s1 + "/7.pcap"})
    std::ofstream(f) << "x";
  const std::string before = joined({record(s0 + "/2.pcap", 2), record(s1 + "/3.pcap", 3), record(s0 + "/4.pcap", 4)});
  std::ofstream(dir_ + "/journal", std::ios::binary) << before;
  std::ofstream(s0 + "/.stovik.pending", std::ios::binary) << joined({record(s0 + "/4.pcap", 4), record(s0 + "/6.pcap", 6)});
  std::ofstream(s1 + "/.stovik.pending", std::ios::binary)
      << joined({record(s1 + "/5.pcap", 5), record(s1 + "/7.pcap", 7), record(s1 + "/9.pcap", 9)});
  std::ofstream(s2 + "/.stovik.pending", std::ios::binary) << "my notes\n";

  Listener listener(sock);
  std::vector<uint8_t> sent;
  std::thread reader([&] { sent = listener.accept_all(); });
  /* Each storage's repair placed a leftover: s1's list names its own. */
  std::thread first([&] { settle_announcements(inst, 0, {s0 + "/left.pcap"}); });
  std::thread second([&] { settle_announcements(inst, 1, {s1 + "/7.pcap"}); });
  settle_announcements(inst, 2, {});
  first.join();
  second.join();
  /* The list of s0 now names its leftover too: a kill from here on keeps it. */
  auto list0 = read_all(s0 + "/.stovik.pending");
  EXPECT_EQ(std::string(list0.begin(), list0.end()),
            list_of(s0, {record(s0 + "/left.pcap", UNKNOWN_FILE_ID), record(s0 + "/6.pcap", 6)}));
  push_notification(inst, (s1 + "/0.pcap").c_str(), 0, 1);
  uint32_t next[MAX_INSTANCES] = {};
  while (dispatch_notification(next)) {
  }
  EXPECT_EQ(inst->writer_states[0].notifications_delivered.load(), inst->writer_states[0].notifications_pushed.load());
  EXPECT_EQ(inst->writer_states[1].notifications_delivered.load(), 3u);
  close_notification_channels();
  reader.join();

  const std::string announced = joined({record(s0 + "/left.pcap", UNKNOWN_FILE_ID), record(s1 + "/5.pcap", 5),
                                        record(s0 + "/6.pcap", 6), record(s1 + "/7.pcap", 7), record(s1 + "/0.pcap", 0)});
  auto journal = read_all(dir_ + "/journal");
  EXPECT_EQ(std::string(journal.begin(), journal.end()), before + announced);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), announced);
  EXPECT_TRUE(logged("Not announcing " + s1 + "/9.pcap: an interrupted run named it, but it is not there")) << log();
  EXPECT_TRUE(logged(s2 + "/.stovik.pending is no list of files to announce: ignored"));
  EXPECT_TRUE(logged("Announcing " + s0 + "/left.pcap: placed from what an interrupted run left"));
  for (const std::string &d : {s0, s1, s2}) EXPECT_NE(access((d + "/.stovik.pending").c_str(), F_OK), 0) << d;
}

}  // namespace
