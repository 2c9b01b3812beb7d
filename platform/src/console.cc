/*
 * Keeps a grid of character cells in memory and paints it on a terminal with ANSI escape
 * sequences. Writes and scrolls change the grid first, then redraw the part of it that the
 * terminal window shows; that window follows the cursor's row. OpenOutput has to succeed before
 * SetScreenBufferSize can create the grid, and both come before any cell is painted. Calls that
 * touch the grid take the mutex, and the drawing helpers run under their caller's lock.
 */
#include <kovrane/platform/console.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <kovrane/platform/unicode.h>

namespace platform {

namespace {

// Talks to the controlling terminal through /dev/tty, so output reaches the screen even when
// standard output is redirected. The descriptor is owned from Open until destruction.
class HostTerminal : public ConsoleTerminal {
 public:
  ~HostTerminal() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool IsAttached() override {
    // A separate descriptor, closed at once, so the probe leaves m_fd alone. The open fails when
    // the process has no controlling terminal.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  Status Open() override {
    // A repeated call keeps the first descriptor instead of leaking it.
    if (m_fd >= 0) return Status::Ok();
    m_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return m_fd >= 0 ? Status::Ok() : Status::FromErrno(errno);
  }
  bool GetWindowSize(int* columns, int* rows) override {
    struct winsize size {};
    // A width of zero means the size is unknown; the outputs are left untouched on failure.
    if (m_fd < 0 || ::ioctl(m_fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return false;
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
  }
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // A write may accept only part of the bytes, so the loop drops what was taken and sends the
      // rest; a call interrupted by a signal is repeated.
      ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno);
      }
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return Status::Ok();
  }

 private:
  int m_fd = -1;
};

// The SGR colour number (0-7) of a Windows colour nibble: blue 1, green 2, red 4.
int AnsiColour(int nibble) {
  // Red and blue swap places, since SGR numbers have red in bit 0 and blue in bit 2: blue 1
  // becomes 4, and green with red, 6, becomes 3.
  return ((nibble & 4) ? 1 : 0) | ((nibble & 2) ? 2 : 0) | ((nibble & 1) ? 4 : 0);
}

// The low nibble is the foreground and the next one the background; bit 3 of each picks the bright
// range. Attributes 0x1E give "0;93;44", bright yellow on blue, where the leading 0 clears earlier
// settings.
void AppendSgr(std::string& out, uint16_t attributes) {
  int foreground = attributes & 0xF;
  int background = (attributes >> 4) & 0xF;
  out += "\x1b[0;";
  out += std::to_string(((foreground & 8) ? 90 : 30) + AnsiColour(foreground));
  out += ';';
  out += std::to_string(((background & 8) ? 100 : 40) + AnsiColour(background));
  out += 'm';
}

// One cell's character as UTF-8; controls and lone surrogates take one column as well.
void AppendCharacter(std::string& out, char16_t c) {
  // Sent raw, a control could move the cursor or start an escape sequence.
  if (c < 0x20 || c == 0x7F) c = u' ';
  // A cell holds one UTF-16 unit, so each half of a surrogate pair is shown as U+FFFD.
  if (c >= 0xD800 && c <= 0xDFFF) c = u'\uFFFD';
  out += Utf16ToUtf8(std::u16string_view(&c, 1));
}

}  // namespace

std::unique_ptr<ConsoleTerminal> CreateHostTerminal() { return std::make_unique<HostTerminal>(); }

Console::Console(std::unique_ptr<ConsoleTerminal> terminal) : m_terminal(std::move(terminal)) {}

Console* Console::Default() {
  // Created at the first call and never deleted, so the pointer stays valid while the process
  // exits.
  static Console* console = new Console(CreateHostTerminal());
  return console;
}

bool Console::HasWindow() {
  MutexLock lock(m_mutex);
  return m_terminal->IsAttached();
}

bool Console::CreateWindow() {
  MutexLock lock(m_mutex);
  return m_terminal->IsAttached();
}

Status Console::OpenOutput() {
  MutexLock lock(m_mutex);
  Status status = m_terminal->Open();
  if (status.ok()) m_open = true;
  return status;
}

ConsoleSize Console::GetLargestWindowSize() {
  MutexLock lock(m_mutex);
  int columns = 0;
  int rows = 0;
  if (!m_open || !m_terminal->GetWindowSize(&columns, &rows)) return ConsoleSize{};
  // Larger sizes are capped, because ConsoleSize is built from 16-bit values.
  return ConsoleSize{static_cast<int16_t>(std::min(columns, int{INT16_MAX})),
                     static_cast<int16_t>(std::min(rows, int{INT16_MAX}))};
}

bool Console::SetScreenBufferSize(ConsoleSize size) {
  MutexLock lock(m_mutex);
  if (!m_open || size.columns < 1 || size.rows < 1) return false;
  m_size = size;
  // A resize does not keep the old contents: the whole grid starts again from default cells.
  m_cells.assign(static_cast<size_t>(size.columns) * size.rows, ConsoleCell{});
  // The cursor must lie inside the new grid before DrawAll, which places the window by it: column
  // 100 becomes 79 in a grid 80 wide.
  m_cursorColumn = std::min(m_cursorColumn, static_cast<int16_t>(size.columns - 1));
  m_cursorRow = std::min(m_cursorRow, static_cast<int16_t>(size.rows - 1));
  DrawAll();
  return true;
}

bool Console::SetCursorPosition(int16_t column, int16_t row) {
  MutexLock lock(m_mutex);
  if (column < 0 || row < 0 || column >= m_size.columns || row >= m_size.rows) return false;
  // The window's place depends on the cursor's row alone, so a move within the row repaints
  // nothing.
  bool windowMoves = m_open && row != m_cursorRow;
  m_cursorColumn = column;
  m_cursorRow = row;
  if (windowMoves) DrawAll();
  return true;
}

// Edges are inclusive. A rectangle wholly outside comes back inverted, which the callers' loops
// and checks take as empty: columns 90 to 95 in a grid 80 wide become 90 to 79.
ConsoleRect Console::ClipToBuffer(ConsoleRect rect) const {
  rect.left = std::max<int16_t>(rect.left, 0);
  rect.top = std::max<int16_t>(rect.top, 0);
  rect.right = std::min<int16_t>(rect.right, m_size.columns - 1);
  rect.bottom = std::min<int16_t>(rect.bottom, m_size.rows - 1);
  return rect;
}

bool Console::WriteOutput(const ConsoleCell* cells, ConsoleSize cellsSize, ConsoleRect region) {
  MutexLock lock(m_mutex);
  if (!m_open || cells == nullptr) return false;
  ConsoleRect clipped = ClipToBuffer(region);
  for (int row = clipped.top; row <= clipped.bottom; ++row) {
    // Offsets count from the unclipped region, so cells cut off at the top or left are skipped:
    // with region.left at -2, column 0 takes source column 2.
    int sourceRow = row - region.top;
    // A region larger than the source leaves the remaining cells as they were.
    if (sourceRow >= cellsSize.rows) break;
    for (int column = clipped.left; column <= clipped.right; ++column) {
      int sourceColumn = column - region.left;
      if (sourceColumn >= cellsSize.columns) break;
      m_cells[static_cast<size_t>(row) * m_size.columns + column] =
          cells[static_cast<size_t>(sourceRow) * cellsSize.columns + sourceColumn];
    }
  }
  Draw(clipped);
  return true;
}

bool Console::ScrollUp(ConsoleRect rect, int rows, ConsoleCell fill) {
  MutexLock lock(m_mutex);
  if (!m_open) return false;
  rect = ClipToBuffer(rect);
  if (rect.left > rect.right || rect.top > rect.bottom) return false;
  int height = rect.bottom - rect.top + 1;
  // A negative count scrolls nothing, and a count of the full height or more fills the whole
  // rectangle.
  rows = std::clamp(rows, 0, height);
  // Going from top to bottom makes the move work in place, as each source row lies below its
  // target and is not yet overwritten. Scrolling rows 0 to 4 by 2 puts row 2 in row 0, and rows 3
  // and 4 get the fill.
  for (int row = rect.top; row <= rect.bottom; ++row) {
    for (int column = rect.left; column <= rect.right; ++column) {
      int from = row + rows;
      m_cells[static_cast<size_t>(row) * m_size.columns + column] =
          from <= rect.bottom ? m_cells[static_cast<size_t>(from) * m_size.columns + column] : fill;
    }
  }
  Draw(rect);
  return true;
}

bool Console::SetTitle(std::u16string_view title) {
  MutexLock lock(m_mutex);
  // Stored as given, even before the output is open; only the copy sent to the terminal has its
  // controls replaced.
  m_title = title;
  if (m_open) {
    std::string out = "\x1b]0;";
    for (char16_t c : title) {
      // Control characters would end or break the sequence.
      if (c < 0x20 || c == 0x7F) c = u' ';
      out += Utf16ToUtf8(std::u16string_view(&c, 1));
    }
    out += '\a';
    m_terminal->Write(out);
  }
  return true;
}

ConsoleSize Console::GetBufferSize() const {
  MutexLock lock(m_mutex);
  return m_size;
}

ConsoleCell Console::GetCell(int column, int row) const {
  MutexLock lock(m_mutex);
  if (column < 0 || row < 0 || column >= m_size.columns || row >= m_size.rows) return {};
  return m_cells[static_cast<size_t>(row) * m_size.columns + column];
}

std::u16string Console::GetRowText(int row, int left, int right) const {
  MutexLock lock(m_mutex);
  std::u16string text;
  if (row < 0 || row >= m_size.rows) return text;
  // Both ends are inclusive and cut to the grid, so a range outside it gives empty text.
  left = std::max(left, 0);
  right = std::min(right, m_size.columns - 1);
  for (int column = left; column <= right; ++column) {
    text += m_cells[static_cast<size_t>(row) * m_size.columns + column].character;
  }
  return text;
}

std::u16string Console::GetTitle() const {
  MutexLock lock(m_mutex);
  return m_title;
}

ConsoleSize Console::GetCursorPosition() const {
  MutexLock lock(m_mutex);
  return ConsoleSize{m_cursorColumn, m_cursorRow};
}

// Puts the cursor on the window's last row, then keeps the window inside the grid. With 300 rows
// and a window of 25, cursor row 100 gives top 76, and row 10 gives 0. The inner max keeps the
// upper bound from going negative when the window is taller than the grid.
int Console::WindowTop(int windowRows) const {
  int top = m_cursorRow - windowRows + 1;
  return std::clamp(top, 0, std::max(0, m_size.rows - windowRows));
}

void Console::DrawAll() {
  if (!m_open || m_size.rows == 0) return;
  // Colours are reset first, since many terminals erase with the current background.
  m_terminal->Write("\x1b[0m\x1b[2J");
  Draw(ConsoleRect{0, 0, static_cast<int16_t>(m_size.columns - 1),
                   static_cast<int16_t>(m_size.rows - 1)});
}

void Console::Draw(ConsoleRect rect) {
  if (!m_open || m_cells.empty()) return;
  int columns = 0;
  int rows = 0;
  // The size is asked for at each draw, so a resized terminal is followed from the next draw on.
  if (!m_terminal->GetWindowSize(&columns, &rows)) return;
  int top = WindowTop(rows);
  int firstRow = std::max<int>(rect.top, top);
  int lastRow = std::min<int>(rect.bottom, top + rows - 1);
  int lastColumn = std::min<int>(rect.right, columns - 1);
  if (firstRow > lastRow || rect.left > lastColumn) return;
  std::string out;
  for (int row = firstRow; row <= lastRow; ++row) {
    out += "\x1b[" + std::to_string(row - top + 1) + ";" + std::to_string(rect.left + 1) + "H";
    // No colour is known yet, so a row's first cell sends its own; after that only changes are
    // sent.
    int current = -1;
    for (int column = rect.left; column <= lastColumn; ++column) {
      const ConsoleCell& cell = m_cells[static_cast<size_t>(row) * m_size.columns + column];
      if (cell.attributes != current) {
        AppendSgr(out, cell.attributes);
        current = cell.attributes;
      }
      AppendCharacter(out, cell.character);
    }
  }
  out += "\x1b[0m";
  // Painting moved the terminal's cursor, so it is put back where the grid has it.
  if (m_cursorRow >= top && m_cursorRow < top + rows) {
    out += "\x1b[" + std::to_string(m_cursorRow - top + 1) + ";" +
           std::to_string(m_cursorColumn + 1) + "H";
  }
  m_terminal->Write(out);
}

}  // namespace platform
