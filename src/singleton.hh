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
    static T& instance() { return *ms_instance; }
    static bool has_instance() { return ms_instance != nullptr; }

protected:
    Singleton() { ms_instance = static_cast<T*>(this); }
    ~Singleton() { ms_instance = nullptr; }

private:
    static inline T* ms_instance = nullptr;
};

} // namespace Jexmire
