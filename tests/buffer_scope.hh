// The global scope that buffers are child scopes of, with the built-in
// options buffers and contexts read, set up once per test program.
#pragma once

#include "option_types.hh"
#include "regex.hh"
#include "scope.hh"

#include <gtest/gtest.h>

#include <memory>

namespace Jexmire::test
{

// Until start-up declares them, whoever makes buffers does.
inline void declare_buffer_options(OptionsRegistry& registry)
{
    registry.declare_option<bool>("readonly", "", false);
    registry.declare_option<EolFormat>("eolformat", "", EolFormat::Lf);
    registry.declare_option<FinalEol>("finaleol", "", FinalEol::Present);
    registry.declare_option<ByteOrderMark>("BOM", "", ByteOrderMark::None);
    registry.declare_option<DebugFlags>("debug", "", DebugFlags::None);
    registry.declare_option<Regex>("disabled_hooks", "", Regex{});
    registry.declare_option<Vector<Codepoint, MemoryDomain::Options>>(
        "extra_word_chars", "", Vector<Codepoint, MemoryDomain::Options>{'_'});
    // Read by the normal mode that every input handler starts in.
    registry.declare_option<int>("idle_timeout", "", 50);
    registry.declare_option<int>("fs_check_timeout", "", 500);
}

struct BufferScopeEnvironment : testing::Environment
{
    void SetUp() override
    {
        global = std::make_unique<GlobalScope>();
        declare_buffer_options(global->option_registry());
    }
    void TearDown() override { global.reset(); }

    std::unique_ptr<GlobalScope> global;
};

inline testing::Environment* const buffer_scope_environment =
    testing::AddGlobalTestEnvironment(new BufferScopeEnvironment);

} // namespace Jexmire::test
