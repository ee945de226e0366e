// Answers for a thread that must not wait on other stores: what a link
// leads to outside the timeline and the stored file's own directory, found
// by another thread. The using thread notes what it lacks and changes
// nothing after; the other thread answers, and the call is made again.
#include <algorithm>
#include "pkz.h"
#include "timeline_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>

using namespace timeline_detail;

// Answers one thread gathers for another: directories known by path (whether they opened, and
// their stat), judgements by key, the questions still open, and how many misses the using thread
// met since its last use.
struct pkz_timeline_answers {
    struct dir_known {
        bool there;
        struct stat st;
    };
    std::map<std::string, dir_known> dirs;
    std::map<std::string, int> judged;
    std::vector<std::string> dir_questions;
    std::vector<judge_question> judge_questions;
    // Counts each miss, repeated ones too, while a question is kept only once;
    // timeline_answers_use sets it back to zero.
    int asked = 0;
};

namespace {

// Per thread, the public calls leave at most one of these set: in_use means answers are read and
// misses noted, recording means what is looked at is kept.
thread_local pkz_timeline_answers *in_use = nullptr;
thread_local pkz_timeline_answers *recording = nullptr;

// Looks at path now, through "/." so that the directory itself is opened, and keeps whether it
// opened and its stat (zeroed when not), replacing any earlier answer for that path.
void know_dir(pkz_timeline_answers *a, const std::string &path)
{
    Fd dir(open_target_dir(AT_FDCWD, path + "/."));
    pkz_timeline_answers::dir_known k{};
    k.there = dir.fd >= 0 && fstat(dir.fd, &k.st) == 0;
    a->dirs[path] = k;
}

} // namespace

namespace timeline_detail {

pkz_timeline_answers *answers_in_use()
{
    return in_use;
}

pkz_timeline_answers *answers_recording()
{
    return recording;
}

bool change_pretended()
{
    return recording != nullptr;
}

void keep_dir(const std::string &path, bool there, const struct stat &st)
{
    pkz_timeline_answers::dir_known k{};
    k.there = there;
    if (there)
        k.st = st;
    recording->dirs[path] = k;
}

void keep_judged(const std::string &key, int what)
{
    recording->judged[key] = what;
}

// Once anything was asked in this use, every later change fails with EAGAIN, because the call is
// to be made again once the answers are in.
bool change_refused()
{
    if (!in_use || in_use->asked == 0)
        return false;
    errno = EAGAIN;
    return true;
}

// Needs in_use set. Returns 1 when known to be there (st filled), 0 when known to be absent, and
// -1 when unknown: the path is then noted once, but every miss is counted.
int answered_dir(const std::string &path, struct stat &st)
{
    const auto it = in_use->dirs.find(path);
    if (it == in_use->dirs.end()) {
        if (std::find(in_use->dir_questions.begin(), in_use->dir_questions.end(), path) ==
            in_use->dir_questions.end())
            in_use->dir_questions.push_back(path);
        in_use->asked++;
        return -1;
    }
    st = it->second.st;
    return it->second.there ? 1 : 0;
}

// Each part is ended by a NUL, so file "ab" with rest "c" and file "a" with rest "bc" give
// different keys; the inode closes the key.
std::string judge_key(const std::string &file, const std::string &rest, const std::string &owner_back,
                      const std::string &back_to, const std::string &target, ino_t ino)
{
    std::string key;
    for (const std::string *part : {&file, &rest, &owner_back, &back_to, &target})
        key += *part + '\0';
    return key + std::to_string(ino);
}

bool answered_judge(const std::string &key, int &what)
{
    const auto it = in_use->judged.find(key);
    if (it == in_use->judged.end())
        return false;
    what = it->second;
    return true;
}

void ask_judge(const judge_question &q)
{
    const auto same = [&q](const judge_question &o) {
        return o.rest == q.rest && o.file == q.file && o.owner_back == q.owner_back && o.back_to == q.back_to &&
               o.timeline_root == q.timeline_root && o.store_root == q.store_root;
    };
    // Asked once: answering it opens the store the link leads into.
    if (std::none_of(in_use->judge_questions.begin(), in_use->judge_questions.end(), same))
        in_use->judge_questions.push_back(q);
    // Counted even when the same question is already noted, so the caller still sees the miss.
    in_use->asked++;
}

} // namespace timeline_detail

extern "C" pkz_timeline_answers *timeline_answers_new(void)
{
    return new (std::nothrow) pkz_timeline_answers();
}

// Clears this thread's use or recording of these answers before deleting them, so neither pointer
// is left to freed memory.
extern "C" void timeline_answers_free(pkz_timeline_answers *answers)
{
    if (in_use == answers)
        in_use = nullptr;
    if (recording == answers)
        recording = nullptr;
    delete answers;
}

extern "C" void timeline_answers_record(pkz_timeline_answers *answers)
{
    recording = answers;
    if (answers)
        in_use = nullptr;
}

extern "C" void timeline_answers_use(pkz_timeline_answers *answers)
{
    in_use = answers;
    if (answers)
        recording = nullptr;
    // asked restarts at zero, so timeline_answers_asked reports only what this use lacked.
    if (answers)
        answers->asked = 0;
}

extern "C" int timeline_answers_asked(const pkz_timeline_answers *answers)
{
    return answers ? answers->asked : 0;
}

extern "C" int timeline_answers_answer(pkz_timeline_answers *answers)
{
    if (!answers || in_use == answers) {
        errno = EINVAL;
        return -1;
    }
    // Looked at by this thread itself, whatever it used before.
    pkz_timeline_answers *const used = in_use, *const kept = recording;
    in_use = recording = nullptr;
    std::vector<std::string> dirs;
    std::vector<judge_question> judges;
    // The questions are taken out first: those answered leave the list, and any met while
    // answering are not noted, since in_use is null here.
    dirs.swap(answers->dir_questions);
    judges.swap(answers->judge_questions);
    for (const std::string &d : dirs)
        know_dir(answers, d);
    for (const judge_question &q : judges) {
        std::string key;
        int what;
        // A judgement judge_now could not make stays unanswered, and its question is gone until it
        // is noted again.
        if (judge_now(q, key, what))
            answers->judged[key] = what;
    }
    in_use = used;
    recording = kept;
    return 0;
}

extern "C" void timeline_answers_know_dir(pkz_timeline_answers *answers, const char *path)
{
    std::string abs;
    if (!answers || !path || !absolute_path(path, abs))
        return;
    // The answer is kept under the absolute path, with this thread's use and recording set aside
    // so the directory is looked at directly.
    pkz_timeline_answers *const used = in_use, *const kept = recording;
    in_use = recording = nullptr;
    know_dir(answers, abs);
    in_use = used;
    recording = kept;
}
