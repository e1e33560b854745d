// WMI through COM: the WBEM locator, ConnectServer to the namespace,
// ExecQuery, and every non-system property of every result object read as a
// VARIANT. Runs on the calling thread, which WMIQuery makes for each query.
// Tested by tests/wmi/wine_test.cpp.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <mutex>

#include "platform/wmi.h"
#include "common/format.h"
#include "common/utf8.h"

namespace wl::platform {

namespace {

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
const GUID kCLSIDWbemLocator = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
const GUID kIIDWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

// The element-by-element copy keeps surrogate pairs intact because wchar_t is a 16-bit UTF-16 unit
// on Windows.
std::wstring wide(const std::string& s) {
    std::u16string u = utf8::toUTF16(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, size_t n) {
    return utf8::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

// A null BSTR is a valid empty string. The length comes from the BSTR's own prefix, so text after
// an embedded NUL is kept.
std::string bstrText(BSTR b) { return b ? narrow(b, SysStringLen(b)) : std::string(); }

// The listed WBEM codes get a fixed short text. Other codes go to the system message table, and
// "COM error" covers those it does not know, so the result is never empty.
std::string hresultText(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0x80041001: return "Generic failure";
        case 0x80041002: return "Not found";
        case 0x80041003: return "Access denied";
        case 0x80041008: return "Invalid parameter";
        case 0x8004100E: return "Invalid namespace";
        case 0x80041010: return "Invalid class";
        case 0x80041017: return "Invalid query";
        case 0x80041018: return "Invalid query type";
        default: break;
    }
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        text = narrow(buf, n);
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buf) LocalFree(buf);
    if (text.empty()) text = "COM error";
    return text;
}

// Names the failing step and keeps the raw code: 0x80041017 from ExecQuery reads "ExecQuery:
// Invalid query (0x80041017)".
Error hrError(const char* step, HRESULT hr) {
    return comError(static_cast<uint32_t>(hr),
                    sprintf("%s: %s (0x%08X)", step, hresultText(hr), static_cast<uint32_t>(hr)));
}

// Releases a COM object when it goes out of scope.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    // For out-parameters of COM calls. It does not release a pointer already held, so each Ref may
    // be filled only once.
    T** put() { return &p; }
    T* operator->() const { return p; }
};

// Owns the BSTR for the length of a call. b is null when the allocation fails.
struct Bstr {
    BSTR b;
    explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
    ~Bstr() {
        if (b) SysFreeString(b);
    }
};

// VariantInit must come first: VariantClear in the destructor reads the type tag to decide what to
// free, such as a string or an interface.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
};

// Maps the type tag to the one union member that is valid for it. WMI hands 64-bit integers over
// as strings, so those usually arrive as VT_BSTR, already in decimal.
WmiValue variantValue(const VARIANT& v) {
    // VT_ARRAY is a flag combined with the element type, so an array of strings is 0x2008 and
    // would match no case below.
    if (v.vt & VT_ARRAY) return WmiValue::of(WmiValue::Array);
    switch (v.vt) {
        case VT_EMPTY: return WmiValue::of(WmiValue::Empty);
        case VT_NULL: return WmiValue::of(WmiValue::Null);
        case VT_I1: return WmiValue::ofInt(v.cVal);
        case VT_I2: return WmiValue::ofInt(v.iVal);
        case VT_I4: return WmiValue::ofInt(v.lVal);
        case VT_I8: return WmiValue::ofInt(v.llVal);
        case VT_INT: return WmiValue::ofInt(v.intVal);
        case VT_UI1: return WmiValue::ofUint(v.bVal);
        case VT_UI2: return WmiValue::ofUint(v.uiVal);
        case VT_UI4: return WmiValue::ofUint(v.ulVal);
        case VT_UI8: return WmiValue::ofUint(v.ullVal);
        case VT_UINT: return WmiValue::ofUint(v.uintVal);
        // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
        case VT_BOOL: return WmiValue::ofBool(v.boolVal != VARIANT_FALSE);
        case VT_R4: return WmiValue::ofFloat(v.fltVal);
        case VT_R8: return WmiValue::ofFloat(v.dblVal);
        case VT_BSTR: return WmiValue::ofString(bstrText(v.bstrVal));
        default: return WmiValue::of(WmiValue::Other);
    }
}

// One result object: every non-system property.
Error parseElement(IWbemClassObject* obj, WmiRow& row) {
    HRESULT hr = obj->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
    if (FAILED(hr)) return hrError("BeginEnumeration", hr);
    Error err;
    for (;;) {
        BSTR name = nullptr;
        // A new VARIANT for each property, so that the value of the last one is freed before the
        // next is read.
        Var value;
        hr = obj->Next(0, &name, &value.v, nullptr, nullptr);
        // The end of the list is a success code, which FAILED would let through; it has to be
        // tested first.
        if (hr == WBEM_S_NO_MORE_DATA) break;
        if (FAILED(hr)) {
            err = hrError("Next property", hr);
            break;
        }
        // Null and array properties still get a key, with empty text, so the row shows that the
        // property exists.
        row[bstrText(name)] = wmiValueText(variantValue(value.v));
        if (name) SysFreeString(name);
    }
    obj->EndEnumeration();
    return err;
}

// Pulls one object at a time until the enumerator runs dry. Any failure ends the whole query; the
// caller then drops the rows gathered so far.
Error enumResults(IEnumWbemClassObject* e, WmiRows& out) {
    if (!e) return newError("can't get IEnumVARIANT, enum is nil");
    for (;;) {
        // Declared inside the loop so that each object is released before the next is fetched.
        Ref<IWbemClassObject> obj;
        ULONG got = 0;
        // Waits without a time limit; a slow provider blocks this thread until it answers.
        HRESULT hr = e->Next(static_cast<LONG>(WBEM_INFINITE), 1, obj.put(), &got);
        if (FAILED(hr)) return hrError("Next", hr);
        // At the end Next returns a success code with no object, so the count decides and not the
        // HRESULT.
        if (got == 0 || !obj.p) return {};
        WmiRow row;
        if (Error err = parseElement(obj.p, row)) return err;
        out.push_back(std::move(row));
    }
}

void setBlanket(IUnknown* p) {
    // Impersonation is what WMI providers need; a failure leaves the
    // defaults, and the calls report what they are refused.
    CoSetProxyBlanket(p, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
}

// Goes from COM set-up through locator, services and query to the rows. Each step needs the object
// of the one before, and the first failure returns under that step's name.
Error wmiExecOnThread(const std::string& ns, const std::string& query, WmiRows& out) {
    out.clear();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return hrError("CoInitializeEx", hr);
    // Declared ahead of every COM pointer, so it is destroyed last: the interfaces must be
    // released before CoUninitialize. It also follows the FAILED check, since only a successful
    // CoInitializeEx may be balanced, S_FALSE included.
    struct Uninit {
        ~Uninit() { CoUninitialize(); }
    } uninit;
    static std::once_flag security;
    // Security settings hold for the whole process, while this function may run on many threads.
    // The result is not checked; the proxies below get their own settings.
    std::call_once(security, [] {
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                             nullptr, EOAC_NONE, nullptr);
    });

    Ref<IWbemLocator> locator;
    hr = CoCreateInstance(kCLSIDWbemLocator, nullptr, CLSCTX_INPROC_SERVER, kIIDWbemLocator,
                          reinterpret_cast<void**>(locator.put()));
    if (FAILED(hr)) return hrError("CoCreateInstance WbemLocator", hr);
    if (!locator.p) return newError("CoCreateInstance WbemLocator: no object");

    Bstr nsName(wide(ns.empty() ? kDefaultWMINamespace : ns));
    Ref<IWbemServices> services;
    hr = locator->ConnectServer(nsName.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
    if (FAILED(hr)) return hrError("ConnectServer", hr);
    if (!services.p) return newError("ConnectServer: no service object");
    setBlanket(services.p);

    Bstr lang(L"WQL");
    Bstr text(wide(query));
    Ref<IEnumWbemClassObject> results;
    // With these flags ExecQuery returns before the query has finished, so an error such as an
    // unknown class may first show up in enumResults. Forward-only results can be read once and
    // are not kept by WMI for rewinding.
    hr = services->ExecQuery(lang.b, text.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             results.put());
    if (FAILED(hr)) return hrError("ExecQuery", hr);
    // The enumerator is a proxy of its own and does not take over the settings made on the
    // services object.
    if (results.p) setBlanket(results.p);
    // Rows are gathered here and moved out at the end, so a query that fails halfway leaves out
    // empty, not partly filled.
    WmiRows rows;
    if (Error err = enumResults(results.p, rows)) return err;
    out = std::move(rows);
    return {};
}

}  // namespace

WmiCalls systemWmi() {
    WmiCalls calls;
    calls.wmiExec = wmiExecOnThread;
    calls.cimElevation = [](bool& elevated, bool& known) {
        // Both results are set before the first call that can fail, so every early return reads as
        // "not known".
        elevated = false;
        known = false;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        // The answer is one DWORD, non-zero when elevated; it counts only if the call filled
        // exactly that size.
        DWORD value = 0, len = 0;
        // TokenElevation (20); releases before Vista do not know the class.
        if (GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(20), &value, sizeof value, &len) &&
            len == sizeof value) {
            elevated = value != 0;
            known = true;
        }
        CloseHandle(token);
    };
    return calls;
}

}  // namespace wl::platform
