/*
 * Tests how settings are read from the environment: strict unsigned parsing, rejection of text
 * that is not UTF-8, ASCII-only normalization of switch text, and the mapping of each variable's
 * text to a Word or a number. Some tests call setenv and unsetenv on the real process environment.
 * Others hand a list of variables to ScopedEnv for each case. Accessors such as env_switch and
 * env_number return nothing or the empty string when a variable is unset or unreadable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/env.hpp"
#include "scoped_env.hpp"

using namespace vantorix;

TEST(Env, ParseUsize) {
  // Only digits with at most one leading plus sign parse. Signs, padding, suffixes, exponents and
  // values past UINT64_MAX all give nullopt, as does the empty string.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+8", 8},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"8MiB", std::nullopt},
      {"++8", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The text is quoted in the failure message so that cases with padding spaces can be told apart.
  for (auto [text, want] : cases) EXPECT_EQ(parse_usize(text), want) << '"' << text << '"';
}

TEST(Env, ReadsTheEnvironment) {
  ::setenv("VANTORIX_TEST_NUMBER", "+12", 1);
  EXPECT_EQ(env_usize("VANTORIX_TEST_NUMBER"), 12u);
  ::unsetenv("VANTORIX_TEST_NUMBER");
  EXPECT_EQ(env_usize("VANTORIX_TEST_NUMBER"), std::nullopt);

  // Text that is not UTF-8 reads as unset.
  ::setenv("VANTORIX_TEST_SWITCH", "\xff\xfe", 1);
  EXPECT_EQ(env_text("VANTORIX_TEST_SWITCH"), std::nullopt);
  // A value that is not UTF-8 gives the same empty result as an unset variable.
  EXPECT_EQ(env_switch("VANTORIX_TEST_SWITCH", true), "");
  ::setenv("VANTORIX_TEST_SWITCH", "G_E-M-M", 1);
  // With stripping on, underscores and hyphens are dropped and the text is lower-cased. With it
  // off, the text is only lower-cased.
  EXPECT_EQ(env_switch("VANTORIX_TEST_SWITCH", true), "gemm");
  EXPECT_EQ(env_switch("VANTORIX_TEST_SWITCH", false), "g_e-m-m");
  ::unsetenv("VANTORIX_TEST_SWITCH");
  EXPECT_EQ(env_switch("VANTORIX_TEST_SWITCH", true), "");
}

TEST(Env, NormalizeSwitchTouchesOnlyAscii) {
  EXPECT_EQ(normalize_switch("Avx_512", true), "avx512");
  EXPECT_EQ(normalize_switch(" On ", true), " on ");  // spaces are kept
  // Bytes at or above 0x80 pass through unchanged, so only ASCII letters change case.
  EXPECT_EQ(normalize_switch("\xc3\x89T\xc3\x89", false), "\xc3\x89t\xc3\x89");  // É stays
}

TEST(Env, Utf8Validation) {
  // The rejected cases include cut-off multi-byte sequences and a lone continuation byte.
  const std::pair<const char*, bool> cases[] = {
      {"plain", true},          {"\xc3\xa9", true},      {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\x80", false},         {"\xc0\xaf", false},    {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_valid_utf8(text), ok) << text;
}

TEST(Env, EverySwitchHasItsRow) {
  // Looking up each enumerator from 0 through ProfileCluster must return the row with that same
  // id, so the table and the enum stay in step.
  for (int i = 0; i <= int(EnvSwitch::ProfileCluster); ++i) {
    EXPECT_EQ(env_variable(EnvSwitch(i)).id, EnvSwitch(i)) << i;
  }
}

TEST(Env, SwitchWords) {
  struct Case {
    EnvSwitch id;
    std::optional<std::string> text;
    Word want;
  };
  // Text that is not recognized maps to Auto. The same text can mean different things for
  // different variables: "sse" is Auto for Simd but Sse for X86Level.
  const Case cases[] = {
      {EnvSwitch::Simd, std::nullopt, Word::Auto},
      {EnvSwitch::Simd, "A_V-X512", Word::Avx512},
      {EnvSwitch::Simd, "sse", Word::Auto},
      // One variable, two comparisons: disabling words lower-cased only, forcing words stripped.
      {EnvSwitch::DenseAssign, "Rows", Word::Rows},
      {EnvSwitch::DenseAssign, "r_o_w_s", Word::Auto},
      {EnvSwitch::DenseAssign, "g_e_m_m", Word::Gemm},
      {EnvSwitch::DenseHamerly, "bound", Word::Off},
      {EnvSwitch::DenseEarlyAbandon, "Bound-ed", Word::On},
      {EnvSwitch::DenseUpdate, "", Word::Auto},
      {EnvSwitch::DenseUpdate, "rows", Word::Rows},
      {EnvSwitch::PqEncode, "FAISS", Word::Transposed},
      {EnvSwitch::PqEncode, "direct", Word::Direct},
      {EnvSwitch::X86Level, "AVX-512", Word::Avx512},
      {EnvSwitch::X86Level, "SSE", Word::Sse},
      {EnvSwitch::X86Level, "neon", Word::Auto},
  };
  for (const auto& c : cases) EXPECT_EQ(switch_word(c.id, c.text), c.want) << c.text.value_or("(unset)");
}

TEST(Env, FallbackVariables) {
  struct Case {
    EnvVars vars;
    EnvSwitch id;
    std::optional<uint64_t> number;  // for number rows
    Word word;                       // for word rows
  };
  // A variable's own setting beats its fallback. A zero product threshold counts as a value, but a
  // zero thread count counts as unset.
  const Case cases[] = {
      {{{"VANTORIX_DENSE_ASSIGN_BOUND", "on"}}, EnvSwitch::DenseEarlyAbandon, std::nullopt, Word::On},
      {{{"VANTORIX_DENSE_EARLY_ABANDON", "off"}, {"VANTORIX_DENSE_ASSIGN_BOUND", "on"}},
       EnvSwitch::DenseEarlyAbandon, std::nullopt, Word::Off},
      {{{"VANTORIX_DENSE_BLAS_MIN_K_L2", "7"}}, EnvSwitch::DenseBlasMinKL2, 7, Word::Auto},
      {{{"VANTORIX_DENSE_BLAS_MIN_K_L2", "7"}}, EnvSwitch::DenseBlasMinKCosine, std::nullopt, Word::Auto},
      // Zero is a value for the product thresholds (and the shared variable wins) ...
      {{{"VANTORIX_DENSE_BLAS_MIN_K", "0"}, {"VANTORIX_DENSE_BLAS_MIN_K_L2", "7"}}, EnvSwitch::DenseBlasMinKL2, 0,
       Word::Auto},
      // ... and unset for the thread count.
      {{{"VANTORIX_NUM_THREADS", "0"}}, EnvSwitch::NumThreads, std::nullopt, Word::Auto},
  };
  for (const auto& c : cases) {
    const ScopedEnv env(c.vars);
    // The row's kind picks the accessor to check, so each case fills in only the field that
    // applies to it.
    if (env_variable(c.id).kind == EnvVariable::Kind::Number) {
      EXPECT_EQ(env_number(c.id), c.number) << env_variable(c.id).name;
    } else {
      EXPECT_EQ(env_word(c.id), c.word) << env_variable(c.id).name;
    }
  }
}
