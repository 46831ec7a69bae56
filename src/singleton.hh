// Singleton: base of the program-wide managers. The constructor registers the
// one live instance and the destructor clears it; code that may run before a
// manager exists, or after it is gone, tests has_instance() first.
// Depends on nothing.
#pragma once

namespace Jexmire
{

template <typename T>
class Singleton
{
public:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    // Only valid while an instance lives.
    static T& instance() { return *static_cast<T*>(ms_instance); }
    static bool has_instance() { return ms_instance != nullptr; }

protected:
    // The instance is kept as its base: while it is being built it is no T
    // yet (a polymorphic T has not its own type until its constructor runs).
    Singleton() { ms_instance = this; }
    ~Singleton() { ms_instance = nullptr; }

private:
    static inline Singleton* ms_instance = nullptr;
};

} // namespace Jexmire
