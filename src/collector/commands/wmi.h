// WMI queries: one WQL query against the local WMI service, run on a thread
// of its own with a time limit, its rows stored in a Process record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collector/records.h"
#include "common/errors.h"
#include "platform/wmi.h"

namespace wl::commands {

using collector::Process;

using platform::comError;
using platform::ComError;
using platform::DISP_E_EXCEPTION_HR;
using platform::E_ACCESSDENIED_HR;
using platform::kDefaultWMINamespace;
using platform::S_FALSE_HR;
using platform::WBEM_E_ACCESS_DENIED;
using platform::WBEM_E_INVALID_CLASS;
using platform::WBEM_E_INVALID_NAMESPACE;
using platform::WBEM_E_INVALID_QUERY;
using platform::WmiRow;
using platform::WmiRows;
using platform::WmiValue;
using platform::wmiValueText;

// How long WMIQuery waits for one query (10 s).
extern std::chrono::milliseconds wmiQueryLimit;

// One query on a new thread of its own; gives up with "timeout" after
// wmiQueryLimit, leaving the thread to finish on its own.
Error WMIQuery(const std::string& query, WmiRows& out);
Error WMIQueryIn(const std::string& ns, const std::string& query, WmiRows& out);

// The HRESULT of a COM client's error (the exception's scode for
// DISP_E_EXCEPTION when it has one); false when the error is not one.
bool wmiHResult(const Error& err, uint32_t& hresult);
// Whether the error is S_FALSE (COM already initialised on the thread).
bool isSFalse(const Error& err);

// The record of one WMI source: the rows, or the query's error.
Process createWMI(const std::string& artifact, const std::string& query, const std::string& ns = "");

}  // namespace wl::commands
