// What a run's stdout left (KxProcess.h): a sealed read-only mapping of its capture, or a copy.
#include <sys/mman.h>

#include <string>
#include <utility>

#include "kxplatform/KxProcess.h"

KxCapturedOutput::~KxCapturedOutput() {
    clear();
}

KxCapturedOutput::KxCapturedOutput(KxCapturedOutput&& other) noexcept
    : m_data(other.m_data), m_size(other.m_size), m_copy(std::move(other.m_copy)) {
    other.m_data = nullptr;
    other.m_size = 0;
}

KxCapturedOutput& KxCapturedOutput::operator=(KxCapturedOutput&& other) noexcept {
    if (this != &other) {
        clear();
        m_data = other.m_data;
        m_size = other.m_size;
        m_copy = std::move(other.m_copy);
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void KxCapturedOutput::assign(std::string text) {
    clear();
    m_copy = std::move(text);
}

void KxCapturedOutput::adoptMapping(const char* data, std::size_t size) {
    clear();
    m_data = data;
    m_size = size;
}

void KxCapturedOutput::clear() {
    if (m_data != nullptr) ::munmap(const_cast<char*>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
    m_copy.clear();
    m_copy.shrink_to_fit();
}
