/*
 * Runs the split console provider against an in-memory terminal and checks the panes, names,
 * colours and escape sequences it produces. Make() wires a FakeTerminal into a platform::Console
 * and hands the provider a pointer to it; tests then call Initialize(), send messages through
 * Log(), and read cells back from the console buffer, or raw bytes from output_. In the 500-row
 * buffer, row 499 holds the pane names, row 498 stays blank, and the newest text ends on row 497.
 * Options come from environment variables, which belong to the whole process, so SetUp() clears
 * them before each test.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/logging/split_console_provider.h>
#include <kovrane/platform/console.h>
#include <kovrane/platform/environment.h>
#include "status_codes.h"

using namespace NativeLogging;
using namespace NativeLogging::Provider;

namespace {

// Stands in for a real terminal: its size is whatever the test sets, its two flags make start-up
// steps fail, and written bytes are appended to a string that the caller owns and must keep alive
// longer than the terminal.
class FakeTerminal : public platform::ConsoleTerminal {
 public:
  FakeTerminal(int columns, int rows, std::string* output)
      : columns_(columns), rows_(rows), output_(output) {}
  bool IsAttached() override { return attached; }
  platform::Status Open() override {
    // Error 6 is what the refusal text in ConsoleThatCannotStartSaysWhy shows as "No such device
    // or address".
    return opens ? platform::Status::Ok() : platform::Status(platform::ErrorCause::kOther, 6);
  }
  bool GetWindowSize(int* columns, int* rows) override {
    *columns = columns_;
    *rows = rows_;
    return true;
  }
  platform::Status Write(std::string_view bytes) override {
    output_->append(bytes);
    return platform::Status::Ok();
  }
  // Changes only the numbers and notifies nobody, so the new size takes effect when
  // GetWindowSize() is next asked. That lets a test resize between two messages.
  void Resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
  }
  bool attached = true;
  bool opens = true;

 private:
  int columns_;
  int rows_;
  std::string* output_;
};

class SplitConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KOVRANE_SPLIT_CONSOLE_LOG", "KOVRANE_SPLIT_CONSOLE_TITLE",
                             "KOVRANE_SPLIT_CONSOLE_SHOW_SEQUENCE",
                             "KOVRANE_SPLIT_CONSOLE_MAX_WIDTH", "EMERGENCY_LOGGING"}) {
      // Tests set these variables without restoring them; a value left by an earlier test in the
      // same process would change the layout or the message text here.
      platform::UnsetEnv(name);
    }
  }
  // A provider with panes `names` on a fake console `columns` wide.
  std::unique_ptr<SplitConsoleProvider> Make(std::vector<WString> names, int columns = 120) {
    // The console takes ownership of the terminal, so the raw pointer is kept first. Both
    // terminal_ and console_ refer to the latest call only: a further Make() destroys the previous
    // console, after which an earlier provider must not write.
    auto terminal = std::make_unique<FakeTerminal>(columns, 40, &output_);
    terminal_ = terminal.get();
    console_ = std::make_unique<platform::Console>(std::move(terminal));
    return std::make_unique<SplitConsoleProvider>(names, console_.get());
  }
  // Gives each pane as left column and width. The right edge is inclusive, hence the + 1: a pane
  // from 0 to 38 is 39 wide.
  static std::vector<std::pair<int, int>> Layout(const SplitConsoleProvider& provider) {
    std::vector<std::pair<int, int>> layout;
    for (const auto& pane : provider.Panes()) {
      layout.emplace_back(pane->Rectangle().left,
                          pane->Rectangle().right - pane->Rectangle().left + 1);
    }
    return layout;
  }
  // Sends one message the way a client does: create a context, ask whether the severity is
  // enabled, log, destroy the context. The threshold is applied by that question, so a test of
  // dropped messages depends on it. A failed ASSERT leaves this helper only, not the calling test.
  void Log(SplitConsoleProvider& provider, const WChar* nameSpace, SEVERITY severity,
           const WChar* text) {
    LoggerContext context = nullptr;
    ASSERT_EQ(provider.CreateLogger(nameSpace, &context), 0);
    if (provider.IsSeverityEnabled(context, severity)) provider.LogMessage(context, severity, text);
    provider.DestroyLogger(context);
  }
  // The text of a pane's row, without trailing spaces.
  std::u16string Row(const SplitConsoleProvider::Pane& pane, int row) {
    std::u16string text = console_->GetRowText(row, pane.Rectangle().left, pane.Rectangle().right);
    // For a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the result is
    // empty text.
    return text.substr(0, text.find_last_not_of(u' ') + 1);
  }

  // Declared before console_, so it is destroyed after it and outlives the terminal that holds a
  // pointer to it.
  std::string output_;
  FakeTerminal* terminal_ = nullptr;
  std::unique_ptr<platform::Console> console_;
};

// Spaces around a name are trimmed and empty items are skipped: "A, B ,default" gives three panes,
// "A,,B" gives two, and ",," names none, so the ordinary ConsoleProvider is chosen.
TEST_F(SplitConsoleTest, ConsoleProviderChoiceFollowsTheSetting) {
  struct {
    const char* value;  // null: unset
    bool split;
    size_t panes;
  } cases[] = {{nullptr, false, 0},        {"", false, 0},   {",,", false, 0}, {"A", true, 1},
               {"A, B ,default", true, 3}, {"A,,B", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      platform::SetEnv("KOVRANE_SPLIT_CONSOLE_LOG", c.value);
    else
      platform::UnsetEnv("KOVRANE_SPLIT_CONSOLE_LOG");
    std::unique_ptr<ILogProvider> provider(CreateConsoleProvider());
    auto* split = dynamic_cast<SplitConsoleProvider*>(provider.get());
    EXPECT_EQ(split != nullptr, c.split);
    if (!split) {
      EXPECT_NE(dynamic_cast<ConsoleProvider*>(provider.get()), nullptr);
      continue;
    }
    EXPECT_EQ(split->Panes().size(), c.panes);
    if (c.panes == 3) {
      EXPECT_EQ(split->Panes()[1]->Name(), u"B");
      EXPECT_TRUE(split->Panes()[2]->IsCatchAll());
    }
  }
}

// One column goes to each separator and the rest is shared equally, the last pane taking the
// remainder: 120 columns less 2 separators is 118, or 39 each, and the last pane runs from 80 to
// the edge, 40 wide. A maximum of 39 therefore trims only the last pane. Zero, a value above the
// share and text that is not wholly a number leave the widths as they are without a setting.
TEST_F(SplitConsoleTest, PaneLayout) {
  struct {
    const char* maxWidth;  // null: unset
    int columns;
    size_t panes;
    std::vector<std::pair<int, int>> layout;  // left, width
  } cases[] = {
      {nullptr, 120, 3, {{0, 39}, {40, 39}, {80, 40}}},
      {"30", 120, 3, {{0, 30}, {31, 30}, {62, 30}}},
      {"39", 120, 3, {{0, 39}, {40, 39}, {80, 39}}},
      {"0", 120, 3, {{0, 39}, {40, 39}, {80, 40}}},
      {"100", 120, 3, {{0, 39}, {40, 39}, {80, 40}}},
      {"thirty", 120, 3, {{0, 39}, {40, 39}, {80, 40}}},
      {"30x", 120, 3, {{0, 39}, {40, 39}, {80, 40}}},
      {nullptr, 80, 1, {{0, 80}}},
      {nullptr, 5, 3, {{0, 1}, {2, 1}, {4, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.maxWidth ? c.maxWidth : "(unset)") << " " << c.columns);
    if (c.maxWidth)
      platform::SetEnv("KOVRANE_SPLIT_CONSOLE_MAX_WIDTH", c.maxWidth);
    else
      platform::UnsetEnv("KOVRANE_SPLIT_CONSOLE_MAX_WIDTH");
    std::vector<WString> names = {u"A", u"B", u"default"};
    // Keeps the first names only, so the one-pane case has just "A" and no separator.
    names.resize(c.panes);
    auto provider = Make(names, c.columns);
    ASSERT_EQ(provider->Initialize(), 0);
    EXPECT_EQ(Layout(*provider), c.layout);
    EXPECT_EQ(console_->GetBufferSize().columns, c.columns);
    EXPECT_EQ(console_->GetBufferSize().rows, 500);
    EXPECT_EQ(console_->GetCursorPosition().rows, 499);
  }
}

// Attribute 0x70 is a grey background with black text, 7 the ordinary light grey on black.
// Separators are spaces, so only their background makes them visible, and they run through every
// row sampled from top to bottom.
TEST_F(SplitConsoleTest, SeparatorsAndNamesAreGrey) {
  auto provider = Make({u"Alpha", u"ABeeThatIsLongerThanItsPane", u"default"}, 21);
  ASSERT_EQ(provider->Initialize(), 0);
  // Panes of 6, 6 and 7 columns at 0, 7 and 14.
  EXPECT_EQ(console_->GetRowText(499), u"Alpha  ABeeTh default");
  for (int row : {0, 250, 499}) {
    for (int column : {6, 13}) {
      EXPECT_EQ(console_->GetCell(column, row).attributes, 0x70);
      EXPECT_EQ(console_->GetCell(column, row).character, u' ');
    }
  }
  EXPECT_EQ(console_->GetCell(0, 499).attributes, 0x70);
  EXPECT_EQ(console_->GetCell(0, 498).attributes, 7);
}

// Namespace C has no pane of its own and lands in "default". Colours are checked on the first cell
// of the text: 10 is green for INFO, 12 red for ERROR.
TEST_F(SplitConsoleTest, MessagesGoToTheirPaneOrTheCatchAll) {
  auto provider = Make({u"A", u"B", u"default"});
  ASSERT_EQ(provider->Initialize(), 0);
  const auto& panes = provider->Panes();
  Log(*provider, u"A", INFO, u"to a");
  Log(*provider, u"C", ERROR, u"to the catch-all");
  EXPECT_EQ(Row(*panes[0], 497), u"to a");
  EXPECT_EQ(Row(*panes[0], 498), u"");
  EXPECT_EQ(Row(*panes[2], 497), u"to the catch-all");
  EXPECT_EQ(Row(*panes[1], 497), u"");
  EXPECT_EQ(console_->GetCell(panes[0]->Rectangle().left, 497).attributes, 10);
  EXPECT_EQ(console_->GetCell(panes[2]->Rectangle().left, 497).attributes, 12);
  // Without a catch-all, other namespaces get no context and stay silent.
  auto plain = Make({u"A", u"B"});
  LoggerContext context = nullptr;
  // This provider is never initialized: looking up a namespace and setting its severity work from
  // the pane names alone.
  EXPECT_EQ(plain->CreateLogger(u"C", &context), kError);
  EXPECT_EQ(plain->SetSeverity(u"C", TRACE), kError);
  EXPECT_EQ(plain->SetSeverity(u"A", ERROR), 0);
  EXPECT_EQ(plain->CreateLogger(nullptr, &context), kError);
  EXPECT_EQ(plain->CreateLogger(u"A", nullptr), kError);
  EXPECT_FALSE(plain->IsSeverityEnabled(nullptr, FATAL));
}

// DEBUG shares its colour with INFO, and ERROR with FATAL, so colour alone does not tell these
// apart.
TEST_F(SplitConsoleTest, AttributesFollowTheSeverity) {
  struct {
    SEVERITY severity;
    uint16_t attributes;
  } cases[] = {{TRACE, 7},
               {DEBUG, 10},
               {INFO, 10},
               {WARNING, 14},
               {ERROR, 12},
               {FATAL, 12},
               {static_cast<SEVERITY>(3), 7}};
  for (const auto& c : cases)
    EXPECT_EQ(SplitConsoleProvider::AttributesOf(c.severity), c.attributes);
}

// The newest piece is always written at the bottom and older rows move up: after three pieces
// "before" has risen from row 497 to 494.
TEST_F(SplitConsoleTest, LineFeedsMakePiecesThatScrollThePane) {
  auto provider = Make({u"A"}, 40);
  ASSERT_EQ(provider->Initialize(), 0);
  const auto& pane = *provider->Panes()[0];
  Log(*provider, u"A", INFO, u"before");
  Log(*provider, u"A", INFO, u"one\ntwo\nthree");
  EXPECT_EQ(Row(pane, 493), u"");
  EXPECT_EQ(Row(pane, 494), u"before");
  EXPECT_EQ(Row(pane, 495), u"one");
  EXPECT_EQ(Row(pane, 496), u"two");
  EXPECT_EQ(Row(pane, 497), u"three");
  EXPECT_EQ(Row(pane, 498), u"");
  // A final line feed adds no empty piece; a long text wraps within the pane.
  Log(*provider, u"A", INFO, u"end\n");
  Log(*provider, u"A", INFO, std::u16string(45, u'x').c_str());
  EXPECT_EQ(Row(pane, 495), u"end");
  // 45 characters in a 40-column pane take one full row and a second row of 5.
  EXPECT_EQ(Row(pane, 496), std::u16string(40, u'x'));
  EXPECT_EQ(Row(pane, 497), u"xxxxx");
}

// The number counts pieces, not messages: one message with two line feeds uses up 0, 1 and 2.
TEST_F(SplitConsoleTest, SequenceNumbersPerPiece) {
  platform::SetEnv("KOVRANE_SPLIT_CONSOLE_SHOW_SEQUENCE", "");
  auto provider = Make({u"A"}, 40);
  ASSERT_EQ(provider->Initialize(), 0);
  const auto& pane = *provider->Panes()[0];
  Log(*provider, u"A", INFO, u"a\nb\nc");
  EXPECT_EQ(Row(pane, 495), u"[0] a");
  EXPECT_EQ(Row(pane, 496), u"[1] b");
  EXPECT_EQ(Row(pane, 497), u"[2] c");
}

TEST_F(SplitConsoleTest, TextLongerThanTheCellBufferContinuesInTheNextPiece) {
  auto provider = Make({u"A"}, 100);
  ASSERT_EQ(provider->Initialize(), 0);
  const auto& pane = *provider->Panes()[0];
  // 7 rows of 100 fit in 768 cells: 750 characters make one piece of 7 rows and one of 1.
  std::u16string text;
  // The alphabet repeats every 26 characters and rows are 100 wide, so the eight rows start with
  // different letters, and a lost, repeated or swapped row shows up in the comparison.
  for (int i = 0; i < 750; ++i) text += static_cast<char16_t>(u'a' + i % 26);
  Log(*provider, u"A", WARNING, text.c_str());
  std::u16string shown;
  for (int row = 490; row <= 497; ++row) shown += Row(pane, row);
  EXPECT_EQ(shown, text);
  EXPECT_EQ(Row(pane, 498), u"");
}

TEST_F(SplitConsoleTest, PaneWiderThanTheCellBufferOrWithoutColumnsEnds) {
  // One pane of 1000 columns: rows are cut to the 768 cells of the pane's buffer.
  auto wide = Make({u"A"}, 1000);
  ASSERT_EQ(wide->Initialize(), 0);
  Log(*wide, u"A", INFO, std::u16string(800, u'w').c_str());
  // The 800 characters split into 768 and 32, so the remainder is on the newest row and the full
  // piece above it.
  EXPECT_EQ(Row(*wide->Panes()[0], 497), std::u16string(32, u'w'));
  EXPECT_EQ(Row(*wide->Panes()[0], 496), std::u16string(768, u'w'));
  // A pane that has no columns writes nothing.
  auto narrow = Make({u"A"}, 10);
  SplitConsoleProvider::Pane& pane = *narrow->Panes()[0];
  ASSERT_EQ(narrow->Initialize(), 0);
  // Right edge 2 lies before left edge 3, which makes the width 2 - 3 + 1 = 0. The rectangle is
  // set after Initialize(), which lays the panes out itself. Write() has to return although no
  // character can ever be placed.
  pane.SetRectangle(platform::ConsoleRect{3, 0, 2, 498});
  pane.Write(u"nothing", INFO);
  EXPECT_EQ(console_->GetRowText(497), std::u16string(10, u' '));
}

// Four panes need 4 columns and 3 separators, 7 in all, one more than the 6 available.
TEST_F(SplitConsoleTest, TooManyPanesForTheConsoleAreRefused) {
  auto provider = Make({u"A", u"B", u"C", u"D"}, 6);
  EXPECT_EQ(provider->Initialize(), kError);
}

TEST_F(SplitConsoleTest, ConsoleStepsThatFailFailInitialize) {
  auto noWindow = Make({u"A"});
  // The flags belong to the terminal of the latest Make(), so they are set after it and before
  // Initialize().
  terminal_->attached = false;
  EXPECT_EQ(noWindow->Initialize(), kError);
  auto noOutput = Make({u"A"});
  terminal_->opens = false;
  EXPECT_EQ(noOutput->Initialize(), kError);
  // Nothing reaches a console that was not set up.
  Log(*noOutput, u"A", FATAL, u"lost");
  EXPECT_EQ(console_->GetBufferSize().columns, 0);
  // Both consoles of this test append to output_, so this covers the two failed starts as well as
  // the lost message.
  EXPECT_TRUE(output_.empty());
}

// A split console that cannot start says why on standard error.
TEST_F(SplitConsoleTest, ConsoleThatCannotStartSaysWhy) {
  struct Case {
    const char* name;
    int columns;
    int panes;
    bool attached;
    bool opens;
    std::string reason;
  };
  // Three panes need 3 + 2 = 5 columns, so 4 is the widest terminal that is refused. With 1 column
  // or 1000 panes the separators alone exceed the width, and the same message must still come out.
  const Case cases[] = {
      {"no terminal", 120, 3, false, true, "the process has no terminal"},
      {"terminal that cannot be opened", 120, 3, true, false,
       "the terminal cannot be opened (other error (No such device or address))"},
      {"4 columns, 3 panes", 4, 3, true, true,
       "the terminal is 4 columns wide, too narrow for 3 panes (each takes a column and a "
       "separator)"},
      {"1 column, 3 panes", 1, 3, true, true,
       "the terminal is 1 columns wide, too narrow for 3 panes (each takes a column and a "
       "separator)"},
      {"1000 panes", 120, 1000, true, true,
       "the terminal is 120 columns wide, too narrow for 1000 panes (each takes a column and a "
       "separator)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WString> names;
    for (int i = 0; i < c.panes; ++i) names.push_back(WString(u"P") + WPrintfString(u"%d", i));
    auto provider = Make(names, c.columns);
    terminal_->attached = c.attached;
    terminal_->opens = c.opens;
    // Capturing starts just before Initialize() and ends just after it, so the comparison covers
    // exactly what that call prints.
    testing::internal::CaptureStderr();
    EXPECT_EQ(provider->Initialize(), kError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SplitConsoleProvider: the split console cannot start: " + c.reason + "\n");
  }
  // One pane fits in one column.
  auto single = Make({u"A"}, 1);
  EXPECT_EQ(single->Initialize(), 0);
}

// After the terminal's width changes, the next message lays the panes out over the new width: the
// names stand under their panes, each pane keeps its text, and nothing of the old layout stays. A
// terminal too narrow for the panes keeps the layout it had.
TEST_F(SplitConsoleTest, LayoutFollowsTheTerminalsWidth) {
  auto provider = Make({u"A", u"B", u"default"}, 120);
  ASSERT_EQ(provider->Initialize(), 0);
  Log(*provider, u"A", INFO, u"around the pane");
  const auto& panes = provider->Panes();
  terminal_->Resize(50, 10);
  Log(*provider, u"B", INFO, u"second");
  EXPECT_EQ(console_->GetBufferSize().columns, 50);
  // 50 columns less 2 separators leave 48, or 16 for each pane with no remainder.
  EXPECT_EQ(Layout(*provider), (std::vector<std::pair<int, int>>{{0, 16}, {17, 16}, {34, 16}}));
  EXPECT_EQ(console_->GetRowText(499), u"A" + std::u16string(16, u' ') + u"B" +
                                           std::u16string(16, u' ') + u"default" +
                                           std::u16string(9, u' '));
  EXPECT_EQ(Row(*panes[0], 497), u"around the pane");
  EXPECT_EQ(Row(*panes[1], 497), u"second");
  EXPECT_EQ(console_->GetCell(16, 250).attributes, 0x70);

  terminal_->Resize(200, 60);
  // No pane is called "other", so this message both triggers the new layout and goes to the
  // catch-all.
  Log(*provider, u"other", INFO, u"third");
  EXPECT_EQ(console_->GetBufferSize().columns, 200);
  EXPECT_EQ(Layout(*provider), (std::vector<std::pair<int, int>>{{0, 66}, {67, 66}, {134, 66}}));
  EXPECT_EQ(console_->GetRowText(499), u"A" + std::u16string(66, u' ') + u"B" +
                                           std::u16string(66, u' ') + u"default" +
                                           std::u16string(59, u' '));
  EXPECT_EQ(Row(*panes[0], 497), u"around the pane");
  EXPECT_EQ(Row(*panes[1], 497), u"second");
  EXPECT_EQ(Row(*panes[2], 497), u"third");
  // "around the pane" fills columns 0 to 14. Columns 15 to 66 must be blank, which would reveal
  // leftovers of "second", shown from column 17 in the 50-column layout.
  EXPECT_EQ(console_->GetRowText(497, 15, 66), std::u16string(52, u' '));

  // Three panes do not fit in 4 columns, so the 200-column buffer stays, and the message is still
  // written to it.
  terminal_->Resize(4, 10);
  Log(*provider, u"A", INFO, u"narrow");
  EXPECT_EQ(console_->GetBufferSize().columns, 200);
  EXPECT_EQ(Row(*panes[0], 497), u"narrow");
}

// The title namespace takes precedence over the catch-all: "Progress" has no pane, yet its text
// does not appear in "default". It leaves as the terminal's set-title sequence, ESC ]0; text BEL.
// Row 499 is left out of the loop because it holds the names.
TEST_F(SplitConsoleTest, TitleNamespaceSetsTheTitleOnly) {
  platform::SetEnv("KOVRANE_SPLIT_CONSOLE_TITLE", "Progress");
  auto provider = Make({u"A", u"default"}, 40);
  ASSERT_EQ(provider->Initialize(), 0);
  Log(*provider, u"Progress", INFO, u"50 %");
  EXPECT_EQ(console_->GetTitle(), u"50 %");
  EXPECT_NE(output_.find("\x1b]0;50 %\a"), std::string::npos);
  for (int row = 490; row < 499; ++row) {
    EXPECT_EQ(console_->GetRowText(row), std::u16string(40, u' ')) << row;
  }
}

TEST_F(SplitConsoleTest, DefaultSeverityOptionAndThreshold) {
  auto provider = Make({u"A"}, 40);
  WChar buffer[16];
  EXPECT_EQ(provider->GetOption(u"DEFAULT_SEVERITY", buffer, 16), 0);
  EXPECT_EQ(std::u16string(buffer), u"TRACE");
  // The threshold is raised before Log() creates its context, so the WARNING below is found
  // disabled and LogMessage() is not called.
  EXPECT_EQ(provider->SetOption(u"DEFAULT_SEVERITY", u"ERROR"), 0);
  EXPECT_EQ(provider->SetOption(u"OUTPUT_FILE", u"x"), kError);
  ASSERT_EQ(provider->Initialize(), 0);
  Log(*provider, u"A", WARNING, u"dropped");
  EXPECT_EQ(Row(*provider->Panes()[0], 497), u"");
}

TEST_F(SplitConsoleTest, TerminalShowsTheBottomOfTheBufferInColour) {
  auto provider = Make({u"A", u"B"}, 21);
  ASSERT_EQ(provider->Initialize(), 0);
  // Drops what Initialize() wrote, so that the matches below can only come from the message.
  output_.clear();
  Log(*provider, u"B", WARNING, u"hi");
  // Rows 460 to 499 are in the 40-row window: row 497 is terminal row 38; pane B starts at 11.
  EXPECT_NE(output_.find("\x1b[38;12H"), std::string::npos) << output_;
  EXPECT_NE(output_.find("\x1b[0;93;40mhi"), std::string::npos) << output_;
}

}  // namespace
