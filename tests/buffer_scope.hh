// The global scope that buffers are child scopes of, with the built-in
// options, set up once per test program.
#pragma once

#include "builtin_options.hh"
#include "scope.hh"

#include <gtest/gtest.h>

#include <memory>

namespace Jexmire::test
{

struct BufferScopeEnvironment : testing::Environment
{
    void SetUp() override
    {
        global = std::make_unique<GlobalScope>();
        register_options();
    }
    void TearDown() override { global.reset(); }

    std::unique_ptr<GlobalScope> global;
};

inline testing::Environment* const buffer_scope_environment =
    testing::AddGlobalTestEnvironment(new BufferScopeEnvironment);

} // namespace Jexmire::test
