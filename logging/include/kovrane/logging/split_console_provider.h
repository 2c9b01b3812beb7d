// The split-console provider: side-by-side panes on the console, one per namespace, and a
// namespace that may drive the console title. Chosen for CONSOLE_PROVIDER when
// KOVRANE_SPLIT_CONSOLE_LOG names panes.
//
// Settings: KOVRANE_SPLIT_CONSOLE_TITLE (the title namespace) and
// KOVRANE_SPLIT_CONSOLE_SHOW_SEQUENCE (when set, every piece written gets a sequence number) are
// read at construction, KOVRANE_SPLIT_CONSOLE_MAX_WIDTH (pane width in columns) at Initialize.
// Console writes are serialised by the provider's mutex; any thread may log.
//
// A console that cannot be set up (no terminal, one too narrow for the panes) fails Initialize
// with one line on standard error that says why. When the terminal's width changes, the next
// message lays the panes out again over the new width (each keeping its text), as long as the
// terminal still holds every pane.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <atomic>
#include <memory>
#include <vector>

#include <kovrane/base/mutex.h>
#include <kovrane/base/strings.h>
#include <kovrane/logging/log_provider.h>
#include <kovrane/logging/providers.h>
#include <kovrane/platform/console.h>

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

class SplitConsoleProvider : public ILogProvider {
 public:
  static constexpr int kScreenRows = 500;
  static constexpr int kPaneCells = 768;
  static constexpr uint16_t kNameAttributes = 0x70;

  // The target of one namespace's messages.
  class Component {
   public:
    virtual ~Component() = default;
    virtual void Write(const WChar* text, SEVERITY severity) = 0;
  };

  // Sets the console title to each message.
  class Title : public Component {
   public:
    Title(SplitConsoleProvider& owner, WString name) : m_owner(owner), m_name(std::move(name)) {}
    void Write(const WChar* text, SEVERITY severity) override;
    const WString& Name() const { return m_name; }

   private:
    SplitConsoleProvider& m_owner;
    const WString m_name;
  };

  // One column of the console.
  class Pane : public Component {
   public:
    Pane(SplitConsoleProvider& owner, WString name, bool isCatchAll)
        : m_name(std::move(name)), m_owner(owner), m_isCatchAll(isCatchAll) {}
    // Writes the text in pieces (ended by a line feed, the text's end or a full cell buffer),
    // each scrolled in at the pane's bottom; the bottom row stays empty.
    void Write(const WChar* text, SEVERITY severity) override;
    const WString& Name() const { return m_name; }
    // The owner's mutex guards the place and the cells: the caller holds it (the analysis cannot
    // tell a pane's owner from the provider that lays it out).
    const platform::ConsoleRect& Rectangle() const KV_NO_THREAD_SAFETY_ANALYSIS { return m_rect; }
    void SetRectangle(const platform::ConsoleRect& rect) KV_NO_THREAD_SAFETY_ANALYSIS {
      m_rect = rect;
    }
    bool IsCatchAll() const { return m_isCatchAll; }

   private:
    // Fills the cell buffer with one piece from text[*position] on and returns the rows filled.
    int FillRows(const WString& prefix, const WChar* text, size_t length, size_t* position,
                 int rowWidth, uint16_t attributes) KV_REQUIRES(m_owner.m_mutex);

    const WString m_name;
    platform::ConsoleRect m_rect KV_GUARDED_BY(m_owner.m_mutex){0, 0, -1, -1};
    SplitConsoleProvider& m_owner;
    platform::ConsoleCell m_cells[kPaneCells] KV_GUARDED_BY(m_owner.m_mutex);
    const bool m_isCatchAll;
  };

  // Panes named `paneNames`, in that order, on `console` (the process's console by default).
  explicit SplitConsoleProvider(const std::vector<WString>& paneNames,
                                platform::Console* console = platform::Console::Default());

  int Initialize() override;
  int Uninitialize() override;
  int CreateLogger(const WChar* nameSpace, LoggerContext* context) override;
  int DestroyLogger(LoggerContext context) override;
  void LogMessage(LoggerContext context, SEVERITY severity, const char* text) override;
  void LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) override;
  int SetOption(const WChar* name, const WChar* value) override;
  int GetOption(const WChar* name, WChar* value, unsigned size) override;
  int SetSeverity(const WChar* nameSpace, SEVERITY severity) override;
  bool IsSeverityEnabled(LoggerContext context, SEVERITY severity) override;

  // The title when its name is not empty and equals the namespace, else the first pane of that
  // name, else the catch-all pane ("default" in any case); null when none.
  Component* FindComponent(const WChar* nameSpace);

  const std::vector<std::unique_ptr<Pane>>& Panes() const { return m_panes; }
  platform::Console& Console() { return *m_console; }
  // The cell attribute of a severity.
  static uint16_t AttributesOf(SEVERITY severity);

 private:
  // Lays the panes out over a screen buffer `width` columns wide and draws the separators and the
  // names; with `keepText` every pane keeps the text it showed (the caller holds m_mutex). False
  // when the screen buffer cannot be set up.
  bool Draw(int width, bool keepText) KV_REQUIRES(m_mutex);
  // Draws the layout again when the terminal's width changed and still holds every pane.
  void FollowResize() KV_REQUIRES(m_mutex);

  // The panes are made by the constructor and never change; their places and cells are guarded.
  std::vector<std::unique_ptr<Pane>> m_panes;
  // Guards itself.
  SeverityMap m_severityMap{TRACE};
  KvMutex m_mutex;
  platform::Console* const m_console;
  // Found by the constructor among the panes; never changed after.
  Pane* m_catchAll = nullptr;
  platform::ConsoleSize m_screenSize KV_GUARDED_BY(m_mutex);
  platform::ConsoleCell m_separator[kScreenRows] KV_GUARDED_BY(m_mutex);
  // Made by the constructor; its writes go to the console title alone.
  Title m_title;
  std::atomic<uint32_t> m_sequence{0};
  const bool m_showSequence;
};

// A new SplitConsoleProvider when KOVRANE_SPLIT_CONSOLE_LOG names panes (comma-separated), else a
// new ConsoleProvider.
ILogProvider* CreateConsoleProvider();

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
