// The split-console provider and the choice of the console provider.
#include <kovrane/logging/split_console_provider.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <string_view>

#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/environment.h>
#include "provider_status.h"
#include "report.h"

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

namespace {

// KOVRANE_SPLIT_CONSOLE_MAX_WIDTH as a whole decimal number; 0 when unset or no number.
int MaxWidthSetting() {
  std::optional<std::string> value = platform::GetEnv("KOVRANE_SPLIT_CONSOLE_MAX_WIDTH");
  if (!value || value->empty()) return 0;
  int number = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  // The whole value must be a number: "80x" stops at the x and gives 0. A negative number is
  // returned as it is, and Draw ignores it because it wants at least 1.
  if (error != std::errc() || end != value->data() + value->size()) return 0;
  return number;
}

}  // namespace

// TRACE and unknown values share 7, which Pane::Write also gives to the blank cells it scrolls in.
uint16_t SplitConsoleProvider::AttributesOf(SEVERITY severity) {
  switch (severity) {
    case DEBUG:
    case INFO:
      return 10;
    case WARNING:
      return 14;
    case ERROR:
    case FATAL:
      return 12;
    default:
      return 7;
  }
}

// ---- Title and Pane

void SplitConsoleProvider::Title::Write(const WChar* text, SEVERITY) {
  KvMutexHolder holder(m_owner.m_mutex);
  m_owner.m_console->SetTitle(std::u16string_view(text != nullptr ? text : u""));
}

// Lays out one piece of text in m_cells, row after row, moves *position past what was used and
// returns the number of rows. The caller holds the owner's mutex. With 10 columns, the prefix "[7]
// " and "hello world" make 15 cells: one full row, and a second padded with 5 spaces.
int SplitConsoleProvider::Pane::FillRows(const WString& prefix, const WChar* text, size_t length,
                                         size_t* position, int rowWidth, uint16_t attributes) {
  const int maxRows = kPaneCells / rowWidth;
  int rows = 0;
  int column = 0;
  // Puts one character; false when the cell buffer is full.
  auto put = [&](WChar c) KV_REQUIRES(m_owner.m_mutex) {
    // The row changes only when another character comes, so a text of exactly 10 characters in 10
    // columns takes one row and not a second, empty one.
    if (column == rowWidth) {
      ++rows;
      column = 0;
      // The character was not stored and *position has not moved, so the next piece starts with
      // it.
      if (rows == maxRows) return false;
    }
    m_cells[rows * rowWidth + column] = platform::ConsoleCell{c, attributes};
    ++column;
    return true;
  };
  bool full = false;
  for (WChar c : prefix) {
    if (!put(c)) {
      full = true;
      break;
    }
  }
  while (!full && *position < length) {
    WChar c = text[*position];
    // In a row that is already full the line feed takes no cell, since its space would open
    // another row. It is consumed either way, or the next piece would stop at it again.
    if (c == u'\n') {
      // The line feed ends the piece and shows as a space.
      if (column < rowWidth) put(u' ');
      ++*position;
      break;
    }
    if (!put(c)) break;
    ++*position;
  }
  // Pads and counts the row begun last. An empty text also gets here and gives one blank row. When
  // the buffer is full, the last row is complete and already counted.
  if (rows < maxRows) {
    for (; column < rowWidth; ++column) {
      m_cells[rows * rowWidth + column] = platform::ConsoleCell{u' ', attributes};
    }
    ++rows;
  }
  // Rows never exceed the cell buffer.
  assert(rows <= maxRows);
  return rows;
}

void SplitConsoleProvider::Pane::Write(const WChar* text, SEVERITY severity) {
  if (text == nullptr) text = u"";
  int rowWidth = 0;
  bool noRows = false;
  {
    KvMutexHolder holder(m_owner.m_mutex);
    // Has to come before m_rect is read, because a changed terminal width gives the pane a new
    // rectangle.
    m_owner.FollowResize();
    // A pane without columns shows nothing; rows never exceed the cell buffer.
    rowWidth = std::min(m_rect.right - m_rect.left + 1, kPaneCells);
    noRows = m_rect.bottom < m_rect.top;
  }
  const size_t length = std::char_traits<WChar>::length(text);
  // FillRows divides by rowWidth, so a width of 0 must not reach it.
  if (rowWidth <= 0 || noRows) return;
  const uint16_t attributes = AttributesOf(severity);
  const platform::ConsoleCell blank{u' ', 7};
  size_t position = 0;
  // The body runs at least once so that an empty message still shows a row. The lock is taken anew
  // for each piece, which lets other panes write between the pieces of a long message.
  do {
    KvMutexHolder holder(m_owner.m_mutex);
    WString prefix;
    if (m_owner.m_showSequence) {
      // Each piece takes its own number, so a message of two lines uses two. The counter belongs
      // to the provider, which makes the numbers show the order across panes.
      unsigned long long number = m_owner.m_sequence.fetch_add(1);
      prefix = WPrintfString(u"[%llu] ", number);
    }
    size_t before = position;
    int rows = FillRows(prefix, text, length, &position, rowWidth, attributes);
    platform::Console& console = *m_owner.m_console;
    console.ScrollUp(m_rect, rows, blank);
    // The rows end one above the bottom of the pane: with a bottom of 98 and 2 rows they go to 96
    // and 97, and 98 keeps the blanks that the scrolling brought in.
    platform::ConsoleRect region{m_rect.left, static_cast<int16_t>(m_rect.bottom - rows),
                                 static_cast<int16_t>(m_rect.left + rowWidth - 1),
                                 static_cast<int16_t>(m_rect.bottom - 1)};
    console.WriteOutput(
        m_cells, platform::ConsoleSize{static_cast<int16_t>(rowWidth), static_cast<int16_t>(rows)},
        region);
    // Happens when the prefix alone fills the cells; without the break, position would stand still
    // and the loop would not end.
    if (position == before) break;  // nothing of the text fitted
  } while (position < length);
}

// ---- SplitConsoleProvider

SplitConsoleProvider::SplitConsoleProvider(const std::vector<WString>& paneNames,
                                           platform::Console* console)
    : m_console(console),
      m_title(*this, WString(platform::GetEnvW("KOVRANE_SPLIT_CONSOLE_TITLE").value_or(u""))),
      m_showSequence(platform::GetEnv("KOVRANE_SPLIT_CONSOLE_SHOW_SEQUENCE").has_value()) {
  // The first pane named "default", in any case, takes the namespaces without a pane of their own;
  // a second one is an ordinary pane. The panes are held by pointer, so m_catchAll stays valid
  // while the vector grows.
  for (const WString& name : paneNames) {
    bool catchAll = m_catchAll == nullptr && TextEqualsIgnoringCase(name.c_str(), u"default");
    m_panes.push_back(std::make_unique<Pane>(*this, name, catchAll));
    if (catchAll) m_catchAll = m_panes.back().get();
  }
  for (auto& cell : m_separator) cell = platform::ConsoleCell{u' ', kNameAttributes};
}

namespace {

void ReportCannotStart(std::string_view why) {
  ReportLine({"SplitConsoleProvider: the split console cannot start: ", why});
}

}  // namespace

// Goes from window to output to size to drawing, each step needing the one before, and reports its
// reason at the first failure. The lock covers Draw, which changes the rectangles that Pane::Write
// reads.
int SplitConsoleProvider::Initialize() {
  KvMutexHolder holder(m_mutex);
  platform::Console& console = *m_console;
  if (!console.HasWindow() && !console.CreateWindow()) {
    ReportCannotStart("the process has no terminal");
    return kError;
  }
  if (const platform::Status opened = console.OpenOutput(); !opened.ok()) {
    ReportCannotStart("the terminal cannot be opened (" + opened.ToString() + ")");
    return kError;
  }
  const int width = console.GetLargestWindowSize().columns;
  if (width < 1) {
    ReportCannotStart("the size of the terminal cannot be told");
    return kError;
  }
  // n panes have n - 1 separators between them. For 3 panes, 4 columns leave (4 - 2) / 3 = 0 each
  // and are refused, while 5 leave 1 each and are enough.
  const int n = static_cast<int>(m_panes.size());
  // Every pane needs a column and a separator: a console too narrow for them is refused.
  if (n > 0 && (width - n + 1) / n < 1) {
    ReportCannotStart("the terminal is " + std::to_string(width) +
                      " columns wide, too narrow for " + std::to_string(n) +
                      " panes (each takes a column and a separator)");
    return kError;
  }
  if (!Draw(width, false)) {
    ReportCannotStart("the screen buffer cannot be set up");
    return kError;
  }
  return 0;
}

// Lays out the whole screen for `width`, for the first time or after a resize; the caller holds
// m_mutex. The kept text is read first, because the cells are found through the old rectangles and
// the buffer size is about to change.
bool SplitConsoleProvider::Draw(int width, bool keepText) {
  platform::Console& console = *m_console;
  const int n = static_cast<int>(m_panes.size());
  // The text of each pane, to be put back into its new place.
  std::vector<std::vector<platform::ConsoleCell>> kept(keepText ? n : 0);
  for (int i = 0; i < static_cast<int>(kept.size()); ++i) {
    const platform::ConsoleRect& rect = m_panes[i]->Rectangle();
    for (int row = rect.top; row <= rect.bottom; ++row) {
      for (int column = rect.left; column <= rect.right; ++column) {
        kept[i].push_back(console.GetCell(column, row));
      }
    }
  }
  if (!console.SetScreenBufferSize(
          platform::ConsoleSize{static_cast<int16_t>(width), static_cast<int16_t>(kScreenRows)}) ||
      !console.SetCursorPosition(0, kScreenRows - 1)) {
    return false;
  }
  // Set only once the console has accepted the size, so after a failure FollowResize still sees a
  // difference and tries again at the next write.
  m_screenSize = platform::ConsoleSize{static_cast<int16_t>(width), kScreenRows};
  // Without panes there is nothing to lay out, and the divisions below would be by zero.
  if (n == 0) return true;
  // For 82 columns and 3 panes, 80 are left after the separators: 26 for each pane and a remainder
  // of 2, which makes the last one 28 wide.
  const int paneWidth = (width - n + 1) / n;
  const int remainder = (width - n + 1) % n;
  const int maxWidth = MaxWidthSetting();
  // The setting counts only when it fits into an even share; 0 for unset, or a larger number,
  // gives the even split. With a fixed width the last pane gets no remainder and the columns to
  // its right stay unused.
  const bool fixed = maxWidth >= 1 && maxWidth <= paneWidth;

  int left = 0;
  for (int i = 0; i < n; ++i) {
    const platform::ConsoleRect old = m_panes[i]->Rectangle();
    int w = fixed ? maxWidth : (i == n - 1 ? paneWidth + remainder : paneWidth);
    // Ends at kScreenRows - 2 because the last row of the screen holds the names.
    platform::ConsoleRect rect{static_cast<int16_t>(left), 0, static_cast<int16_t>(left + w - 1),
                               static_cast<int16_t>(kScreenRows - 2)};
    m_panes[i]->SetRectangle(rect);
    // Leaves one column for the separator: a pane in columns 0 to 25 has it in 26, and the next
    // pane starts at 27.
    left = rect.right + 2;
    // A pane whose old rectangle has no columns has no text to put back.
    if (!kept.empty() && old.right >= old.left) {
      const int oldWidth = old.right - old.left + 1;
      const int rows = old.bottom - old.top + 1;
      // Rows keep their place from the bottom; a narrower pane keeps their left part.
      console.WriteOutput(
          kept[i].data(),
          platform::ConsoleSize{static_cast<int16_t>(oldWidth), static_cast<int16_t>(rows)},
          platform::ConsoleRect{rect.left, static_cast<int16_t>(rect.bottom - rows + 1), rect.right,
                                rect.bottom});
    }
  }
  // Stops before the last pane, which has no separator to its right.
  for (int i = 0; i + 1 < n; ++i) {
    int16_t column = static_cast<int16_t>(m_panes[i]->Rectangle().right + 1);
    console.WriteOutput(m_separator, platform::ConsoleSize{1, kScreenRows},
                        platform::ConsoleRect{column, 0, column, kScreenRows - 1});
  }
  // A name longer than its pane is cut, and a shorter one is padded with cells of the same
  // attributes, so the name row is filled across the pane.
  for (const auto& pane : m_panes) {
    const platform::ConsoleRect& rect = pane->Rectangle();
    int w = rect.right - rect.left + 1;
    std::vector<platform::ConsoleCell> cells(w, platform::ConsoleCell{u' ', kNameAttributes});
    for (int i = 0; i < w && i < static_cast<int>(pane->Name().size()); ++i) {
      cells[i].character = pane->Name()[i];
    }
    console.WriteOutput(
        cells.data(), platform::ConsoleSize{static_cast<int16_t>(w), 1},
        platform::ConsoleRect{rect.left, kScreenRows - 1, rect.right, kScreenRows - 1});
  }
  return true;
}

// Called with m_mutex held. An unknown width, or one too narrow for the panes, keeps the old
// layout instead of failing the write; the same check in Initialize refuses to start.
void SplitConsoleProvider::FollowResize() {
  if (m_screenSize.columns == 0) return;  // not set up
  const int width = m_console->GetLargestWindowSize().columns;
  const int n = static_cast<int>(m_panes.size());
  if (width < 1 || width == m_screenSize.columns || (n > 0 && (width - n + 1) / n < 1)) return;
  Draw(width, true);
}

int SplitConsoleProvider::Uninitialize() { return 0; }

SplitConsoleProvider::Component* SplitConsoleProvider::FindComponent(const WChar* nameSpace) {
  // An unset title has an empty name, which TextEquals would match with a null or empty namespace,
  // so it is left out first.
  if (!m_title.Name().empty() && TextEquals(m_title.Name().c_str(), nameSpace)) return &m_title;
  for (const auto& pane : m_panes) {
    if (TextEquals(pane->Name().c_str(), nameSpace)) return pane.get();
  }
  // Reached when neither the title nor a pane has exactly this name, case included. Null without a
  // catch-all pane, and callers take that as a namespace this provider does not show.
  return m_catchAll;
}

int SplitConsoleProvider::CreateLogger(const WChar* nameSpace, LoggerContext* context) {
  // A namespace with no place on the screen gets no logger at all, while the plain console
  // provider takes every name that is not null.
  if (nameSpace == nullptr || context == nullptr || FindComponent(nameSpace) == nullptr) {
    return kError;
  }
  *context = NewNameContext(nameSpace);
  return 0;
}

int SplitConsoleProvider::DestroyLogger(LoggerContext context) {
  if (context == nullptr) return kError;
  DeleteNameContext(context);
  return 0;
}

void SplitConsoleProvider::LogMessage(LoggerContext context, SEVERITY severity, const char* text) {
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text != nullptr ? text : "");
  LogMessage(context, severity, wide.c_str());
}

void SplitConsoleProvider::LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) {
  if (context == nullptr) return;
  // Found again from the name for each message, so the context holds no pointer to a pane.
  // Thresholds are not consulted here, only in IsSeverityEnabled.
  Component* component = FindComponent(NameOfContext(context));
  if (component != nullptr) component->Write(text, severity);
}

int SplitConsoleProvider::SetOption(const WChar* name, const WChar* value) {
  return SetDefaultSeverityOption(m_severityMap, name, value);
}

int SplitConsoleProvider::GetOption(const WChar* name, WChar* value, unsigned size) {
  return GetDefaultSeverityOption(m_severityMap, name, value, size);
}

int SplitConsoleProvider::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  // A threshold for a namespace that cannot be shown is refused, not stored.
  if (FindComponent(nameSpace) == nullptr) return kError;
  return m_severityMap.SetSeverity(nameSpace, severity);
}

bool SplitConsoleProvider::IsSeverityEnabled(LoggerContext context, SEVERITY severity) {
  if (context == nullptr || FindComponent(NameOfContext(context)) == nullptr) return false;
  return m_severityMap.IsSeverityEnabled(NameOfContext(context), severity);
}

// ---- Choice of the console provider

ILogProvider* CreateConsoleProvider() {
  // A value such as "net,db,default" gives three panes, the third of them the catch-all. When the
  // variable is unset or yields no names, the plain console is used. The caller gets a new object
  // either way.
  std::optional<std::u16string> setting = platform::GetEnvW("KOVRANE_SPLIT_CONSOLE_LOG");
  if (setting) {
    std::vector<WString> names;
    KvStringUtilities::Split(setting->c_str(), u",", nullptr, names);
    if (!names.empty()) return new SplitConsoleProvider(names);
  }
  return new ConsoleProvider();
}

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
