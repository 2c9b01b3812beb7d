/*
 * Routes failed assertions to one replaceable handler, or to a default one that logs a fatal line
 * when none is set. KvTest::Initialize puts a test handler there, which calls the listeners and
 * then, by kind of assertion, either fails the running test through the harness's failure handler
 * or logs that the assertion was ignored. Both classes share a single AssertState. Its mutex is
 * held just to read or change fields, not while a handler or listener runs, so these may call back
 * into KvAssertFunctions and KvTest.
 */
#include <kovrane/base/assert.h>

#include <string>
#include <utility>
#include <vector>

#include <kovrane/base/mutex.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/test_support.h>
#include <kovrane/platform/crt.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/threads.h>
#include "base_log.h"
#include "text_basics.h"

namespace {

// The process's assertion state; every field but those marked is guarded by `mutex`.
struct AssertState {
  KvMutex mutex;
  KvAssertFunctions::AssertHandler handler KV_GUARDED_BY(mutex) = nullptr;
  bool handlerReplaceable KV_GUARDED_BY(mutex) = true;
  bool assertionHappened KV_GUARDED_BY(mutex) = false;
  // Indexed by the assertion kind, 0 to 2. AnyType is not used as an index: the setter and getter
  // map it to two entries.
  bool failOnAssert[3] KV_GUARDED_BY(mutex) = {false, false, false};
  bool failOnInvalidParameter KV_GUARDED_BY(mutex) = true;
  int64_t mainThreadId = 0;  // set by the harness before tests run
  std::vector<KvAssertFunctions::AssertHandler> listeners KV_GUARDED_BY(mutex);
  std::function<void(const WChar*)> failureHandler;  // set by the harness before tests run
  KvTest::Host* host = nullptr;                      // likewise
  bool runningUnderGtest = false;                    // likewise
  bool processSetUpDone KV_GUARDED_BY(mutex) = false;
};

// The state is not deleted, so an assertion raised by a static destructor at exit still finds it.
AssertState& State() {
  static AssertState* state = new AssertState();  // lives until the process ends
  return *state;
}

// True when the variable is set and begins with "1", "t" or "T".
bool EnvironmentSaysTrue(const char* name) {
  // Only the first character counts: "true" and "10" are true, while "yes", "on" and "0" are not.
  const auto value = platform::GetEnv(name);
  return value && !value->empty() &&
         ((*value)[0] == '1' || (*value)[0] == 't' || (*value)[0] == 'T');
}

// The value is narrowed to int because the formats passed here use %d. A failed format gives empty
// text, so the message merely lacks its number.
WString FormatNumber(const WChar* format, long long value) {
  WChar buffer[64];
  if (KvStringUtilities::Snwprintf(buffer, 64, format, static_cast<int>(value)) < 0)
    return WString();
  return WString(buffer);
}

void TestAssertionHandler(const WChar* message, const WChar* file, uint32_t line,
                          KvAssertFunctions::AssertType kind) {
  AssertState& state = State();
  std::vector<KvAssertFunctions::AssertHandler> listeners;
  {
    KvMutexHolder holder(state.mutex);
    listeners = state.listeners;
  }
  // Runs over a copy, without the lock: a listener added meanwhile is first called for the next
  // assertion. The fail flag is read afterwards, so a listener that changes it from the main
  // thread affects this assertion too.
  for (auto listener : listeners) listener(message, file, line, kind);
  bool fail;
  {
    KvMutexHolder holder(state.mutex);
    // The range test guards this array and kWords below; a kind outside it is logged as ignored.
    fail = kind >= 0 && kind <= 2 && state.failOnAssert[kind];
  }
  if (fail) {
    static const WChar* const kWords[] = {u"ASSERTION FAILURE", u"DATA ASSERTION FAILURE",
                                          u"SIGABRT"};
    WString text(kvtext::OrEmpty(file));
    text += FormatNumber(u"(%d): ", line);
    text += kWords[kind];
    text += FormatNumber(u" (%d): ", kind);
    text += kvtext::OrEmpty(message);
    text += u" ";
    // Logged before Fail, which may leave by an exception.
    base_log::Text("KvAssert", base_log::kError, text.c_str());
    KvTest::Fail(text.c_str());
  } else {
    base_log::Printf("KvAssert", base_log::kInfo, u"Ignoring assert %ls at %ls:%d\n",
                     kvtext::OrEmpty(message), kvtext::OrEmpty(file), static_cast<int>(line));
  }
}

void InvalidParameterHandler(const char* expression, const char* function, const char* file,
                             unsigned line) {
  WString text;
  if (expression == nullptr) {
    text = u"Invalid format parameter";
  } else {
    text.AssignUtf8(expression);
    text += u": ";
    text += WString(function != nullptr ? function : "", KovraneCharEncoding::Utf8);
    text += u" ";
    text += WString(file != nullptr ? file : "", KovraneCharEncoding::Utf8);
    text += FormatNumber(u" %d", line);
  }
  AssertState& state = State();
  bool fail;
  {
    KvMutexHolder holder(state.mutex);
    fail = state.failOnInvalidParameter;
  }
  if (fail) {
    base_log::Text("KvAssert", base_log::kError, text.c_str());
    KvTest::Fail(text.c_str());
  } else {
    base_log::Printf("KvAssert", base_log::kInfo, u"Ignoring parameter failure: %ls\n",
                     text.c_str());
  }
}

}  // namespace

void KvAssertFunctions::PerformKvAssert(const WChar* message, const WChar* file, uint32_t line) {
  AssertState& state = State();
  AssertHandler handler;
  {
    // The flag is set before the handler is called, so GetAssertionFailed also counts assertions
    // that are ignored later.
    KvMutexHolder holder(state.mutex);
    handler = state.handler;
    state.assertionHappened = true;
  }
  if (handler != nullptr) {
    handler(message, file, line, PlainAssert);
  } else {
    DefaultAssertionFailureHandler(message, file, line);
  }
}

void KvAssertFunctions::PerformKvDataAssert(const WChar* message, const WChar* file,
                                            uint32_t line) {
  // Tested before the flag is set, so a data assertion ignored here leaves GetAssertionFailed
  // unchanged. QL_IGNORE_ASSERTS is read later, by the default handler, when the flag is already
  // set.
  if (EnvironmentSaysTrue("QL_IGNORE_DATA_ASSERTS")) return;
  AssertState& state = State();
  AssertHandler handler;
  {
    KvMutexHolder holder(state.mutex);
    handler = state.handler;
    state.assertionHappened = true;
  }
  if (handler != nullptr) {
    handler(message, file, line, DataAssert);
  } else {
    // With no handler, a data assertion takes the plain path to the default handler, so
    // QL_IGNORE_ASSERTS silences it too.
    PerformKvAssert(message, file, line);
  }
}

void KvAssertFunctions::SetKvAssertHandler(AssertHandler handler) {
  AssertState& state = State();
  KvMutexHolder holder(state.mutex);
  // Once a test handler has been installed, the call changes nothing and reports nothing.
  if (state.handlerReplaceable) state.handler = handler;
}

void KvAssertFunctions::SetKvTestAssertHandler(AssertHandler handler) {
  AssertState& state = State();
  KvMutexHolder holder(state.mutex);
  state.handlerReplaceable = false;
  state.handler = handler;
}

void KvAssertFunctions::DefaultAssertionFailureHandler(const WChar* message, const WChar* file,
                                                       uint32_t line) {
  if (EnvironmentSaysTrue("QL_IGNORE_ASSERTS")) return;
  base_log::Printf("KvAssert", base_log::kFatal, u"ASSERTION FAILURE: %ls (%ls:%d)\n",
                   kvtext::OrEmpty(message), kvtext::OrEmpty(file), static_cast<int>(line));
}

void KvTest::Initialize(Host& host) {
  AssertState& state = State();
  // The new reference is taken before the old one is released, so installing the same host again
  // cannot drop its count to zero in between.
  host.AddRef();
  Host* previous = std::exchange(state.host, &host);
  if (previous != nullptr) previous->Release();
  {
    KvMutexHolder holder(state.mutex);
    state.failOnAssert[KvAssertFunctions::PlainAssert] = true;
    state.failOnAssert[KvAssertFunctions::DataAssert] = false;
    state.failOnAssert[KvAssertFunctions::AbortSignal] = true;
  }
  state.mainThreadId = platform::CurrentThreadId();
  bool firstTime;
  {
    KvMutexHolder holder(state.mutex);
    state.handlerReplaceable = false;
    state.handler = TestAssertionHandler;
    // Test and set happen under one lock, so a single caller gets true and does the process-wide
    // setup below, after unlocking.
    firstTime = !state.processSetUpDone;
    state.processSetUpDone = true;
  }
  if (firstTime) {
    // Run-time messages go to standard error on this host already, and it shows no message boxes.
    KvSystemMutexHolder::StartupInitializeSystemMutex();
    platform::SetInvalidParameterHandler(InvalidParameterHandler);
  }
}

void KvTest::Uninitialize() {
  // The pointer is cleared before the release, so a host destroyed by it can no longer be reached
  // through State().
  Host* previous = std::exchange(State().host, nullptr);
  if (previous != nullptr) previous->Release();
}

bool KvTest::IsInitialized() { return State().host != nullptr; }

KvTest::Host& KvTest::GetHost() { return *State().host; }

void KvTest::SetFailOnAssert(bool fail, KvAssertFunctions::AssertType kind) {
  AssertState& state = State();
  if (platform::CurrentThreadId() != state.mainThreadId) return;
  KvMutexHolder holder(state.mutex);
  if (kind == KvAssertFunctions::AnyType) {
    state.failOnAssert[KvAssertFunctions::PlainAssert] = fail;
    state.failOnAssert[KvAssertFunctions::AbortSignal] = fail;
  } else if (kind >= 0 && kind <= 2) {
    state.failOnAssert[kind] = fail;
  }
}

bool KvTest::GetFailOnAssert(KvAssertFunctions::AssertType kind) {
  AssertState& state = State();
  KvMutexHolder holder(state.mutex);
  if (kind == KvAssertFunctions::AnyType) {
    // True only when both flags are set; the data assertion flag must be asked for by its own
    // kind.
    return state.failOnAssert[KvAssertFunctions::PlainAssert] &&
           state.failOnAssert[KvAssertFunctions::AbortSignal];
  }
  return kind >= 0 && kind <= 2 && state.failOnAssert[kind];
}

void KvTest::SetFailOnInvalidParameterAssert(bool fail) {
  AssertState& state = State();
  KvMutexHolder holder(state.mutex);
  state.failOnInvalidParameter = fail;
}

bool KvTest::GetAssertionFailed() {
  AssertState& state = State();
  KvMutexHolder holder(state.mutex);
  return state.assertionHappened;
}

void KvTest::SetKvAssertListener(KvAssertFunctions::AssertHandler listener) {
  AssertState& state = State();
  KvMutexHolder holder(state.mutex);
  state.listeners.push_back(listener);
}

void KvTest::SetAssertionFailureHandler(std::function<void(const WChar*)> handler) {
  State().failureHandler = std::move(handler);
}

void KvTest::Fail(const WChar* text) { State().failureHandler(text); }

void KvTest::setS_mainThreadId(int64_t threadId) { State().mainThreadId = threadId; }

void KvTest::SetRunningUnderGtest() { State().runningUnderGtest = true; }
