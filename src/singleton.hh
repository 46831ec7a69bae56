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
    // The base is kept, not the derived object: while the constructor runs,
    // a polymorphic instance is not of type T yet.
    Singleton() { ms_instance = this; }
    ~Singleton() { ms_instance = nullptr; }

private:
    static inline Singleton* ms_instance = nullptr;
};

} // namespace Jexmire
