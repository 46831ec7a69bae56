// Tests of the environment snapshot over hand-made environments.
#include "env_vars.hh"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

using namespace Jexmire;

namespace
{

// Runs get_env_vars over the given entries as the process environment.
EnvVarMap snapshot_of(std::vector<std::string> entries)
{
    std::vector<char*> env;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);

    char** saved = environ;
    environ = env.data();
    EnvVarMap result = get_env_vars();
    environ = saved;

    // The map views the entries, which die here: hand back owning copies.
    EnvVarMap copy;
    for (auto& item : result)
        copy.insert({String{StringView{item.key}}, String{StringView{item.value}}});
    return copy;
}

std::vector<std::pair<std::string, std::string>> items(const EnvVarMap& map)
{
    std::vector<std::pair<std::string, std::string>> res;
    for (auto& item : map)
        res.emplace_back(std::string(item.key.data(), (int)item.key.length()),
                         std::string(item.value.data(), (int)item.value.length()));
    return res;
}

} // namespace

TEST(EnvVars, EntriesSplitAtTheFirstEqualSign)
{
    using Items = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(items(snapshot_of(
                  {"PATH=/bin:/usr/bin", "A=b=c", "FOO", "BAR=", "=x", "X=1", "Y=é", "X=2"})),
              (Items{{"PATH", "/bin:/usr/bin"},
                     {"A", "b=c"},
                     {"FOO", ""},
                     {"BAR", ""},
                     {"", "x"},
                     {"X", "2"},
                     {"Y", "é"}}));
    EXPECT_TRUE(snapshot_of({}).empty());
}

TEST(EnvVars, SnapshotViewsTheProcessEnvironment)
{
    setenv("JEX_ENV_TEST", "some value", 1);
    EnvVarMap vars = get_env_vars();
    auto it = vars.find(StringView{"JEX_ENV_TEST"});
    ASSERT_NE(it, vars.end());
    EXPECT_EQ(it->value, StringView{"some value"});
    // No copy was made: the value points into the environment string.
    EXPECT_EQ(it->value.data(), getenv("JEX_ENV_TEST"));
    // Copies own their bytes and are charged to the environment domain.
    EnvVarMap copy = vars;
    EXPECT_NE(copy.find(StringView{"JEX_ENV_TEST"})->value.data(), getenv("JEX_ENV_TEST"));
    unsetenv("JEX_ENV_TEST");
}
