// Console: the Windows console services the split-console provider calls (window, screen buffer,
// output device, cursor, cell output, scrolling, title), over a terminal.
//
// A Console keeps a screen model of its own: a buffer of cells (a UTF-16 unit and a Windows
// colour attribute each) that every operation changes and that tests inspect. Once its output is
// open, every change is drawn on the terminal with ANSI/VT sequences: the terminal window shows
// the part of the buffer that holds the cursor (as a console window follows the cursor), starting
// at column 0; colours are the attribute's (bits 0-3 foreground, 4-7 background: 1 blue, 2 green,
// 4 red, 8 intense); the title is set with the OSC 0 sequence.
//
// Console::Default() draws on the process's terminal ("/dev/tty"); tests give a Console a
// ConsoleTerminal of their own. All Console operations are thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/mutex.h>

namespace platform {

struct ConsoleCell {
  char16_t character = u' ';
  uint16_t attributes = 7;
};

// Columns and rows.
struct ConsoleSize {
  int16_t columns = 0;
  int16_t rows = 0;
};

// Inclusive cell coordinates.
struct ConsoleRect {
  int16_t left = 0;
  int16_t top = 0;
  int16_t right = 0;
  int16_t bottom = 0;
};

// The device a Console draws on.
class ConsoleTerminal {
 public:
  virtual ~ConsoleTerminal() = default;
  // True when the process has a terminal to draw on (a console window).
  virtual bool IsAttached() = 0;
  // Opens the terminal for reading and writing. Error status when it cannot be opened.
  virtual Status Open() = 0;
  // The window's columns and rows; false when they cannot be told.
  virtual bool GetWindowSize(int* columns, int* rows) = 0;
  // Writes the bytes (UTF-8 text and VT sequences). Error status on failure.
  virtual Status Write(std::string_view bytes) = 0;
};

// The process's terminal: "/dev/tty", opened close-on-exec.
std::unique_ptr<ConsoleTerminal> CreateHostTerminal();

class Console {
 public:
  explicit Console(std::unique_ptr<ConsoleTerminal> terminal);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The console of the process over its terminal, made on first use and never freed.
  static Console* Default();

  // True when the process has a console window (GetConsoleWindow).
  bool HasWindow();
  // AllocConsole: a terminal cannot be created from here, so true only when one is attached.
  bool CreateWindow();
  // Opens the output device ("CONOUT$"); drawing starts with it. Error status when it fails.
  Status OpenOutput();
  // The largest window the terminal allows (GetLargestConsoleWindowSize): its columns and rows;
  // {0, 0} when the output is not open or the size cannot be told.
  ConsoleSize GetLargestWindowSize();
  // Gives the buffer `size` cells; the cells are cleared to spaces of attribute 7 and the
  // terminal redrawn. False for a size below 1x1 or when the output is not open.
  bool SetScreenBufferSize(ConsoleSize size);
  // Puts the cursor at a cell of the buffer; false outside it.
  bool SetCursorPosition(int16_t column, int16_t row);
  // WriteConsoleOutputW: writes the block `cells` (`cellsSize`, row by row) into `region` of the
  // buffer; what falls outside the buffer or the block is left out. False when the output is not
  // open.
  bool WriteOutput(const ConsoleCell* cells, ConsoleSize cellsSize, ConsoleRect region);
  // ScrollConsoleScreenBuffer within `rect`: moves its contents up by `rows` (those leaving the
  // top are lost) and fills the rows freed at the bottom with `fill`. False when the output is
  // not open or the rectangle lies outside the buffer.
  bool ScrollUp(ConsoleRect rect, int rows, ConsoleCell fill);
  // SetConsoleTitleW.
  bool SetTitle(std::u16string_view title);

  // The screen model.
  ConsoleSize GetBufferSize() const;
  ConsoleCell GetCell(int column, int row) const;
  // The characters of one row from `left` to `right` (inclusive, clipped to the buffer).
  std::u16string GetRowText(int row, int left = 0, int right = INT16_MAX) const;
  std::u16string GetTitle() const;
  ConsoleSize GetCursorPosition() const;

 private:
  ConsoleRect ClipToBuffer(ConsoleRect rect) const KV_REQUIRES(m_mutex);
  // Draws the part of `rect` that the window shows (the caller holds the lock).
  void Draw(ConsoleRect rect) KV_REQUIRES(m_mutex);
  void DrawAll() KV_REQUIRES(m_mutex);
  int WindowTop(int windowRows) const KV_REQUIRES(m_mutex);

  mutable Mutex m_mutex;
  std::unique_ptr<ConsoleTerminal> m_terminal KV_GUARDED_BY(m_mutex);
  bool m_open KV_GUARDED_BY(m_mutex) = false;
  ConsoleSize m_size KV_GUARDED_BY(m_mutex);
  std::vector<ConsoleCell> m_cells KV_GUARDED_BY(m_mutex);
  int16_t m_cursorColumn KV_GUARDED_BY(m_mutex) = 0;
  int16_t m_cursorRow KV_GUARDED_BY(m_mutex) = 0;
  std::u16string m_title KV_GUARDED_BY(m_mutex);
};

}  // namespace platform

KOVRANE_EXPORTS_END
