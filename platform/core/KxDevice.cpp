// The device tree's value types: a node and the outcome of a lookup. They touch nothing outside
// the process, so the plug-in's test double builds its in-memory tree from these same classes.
#include "kxplatform/KxDeviceTree.h"

#include <string>
#include <utility>

CWuError CWuError::Success() {
    return CWuError();
}

void CWuError::set(int code, std::string message) {
    m_code = code;
    m_message = std::move(message);
}

KxDevice::KxDevice(std::string name, std::list<SP<KxDevice>> children)
    : m_name(std::move(name)), m_children(std::move(children)) {}

KxDevice::~KxDevice() = default;

const std::string& KxDevice::getName() const {
    return m_name;
}

std::list<SP<KxDevice>> KxDevice::getChildren() const {
    return m_children;
}
