// zavi-sim: the trace's lines, formatted.
#include "guest/call_trace.h"

#include <stdio.h>

#include "guest/guest_abi.h"

// Turns the raw 32-bit words of a guest call into one line of text. CallText passes each argument
// through ValueText, and TraceLine joins the finished call and result texts. No state is kept
// between calls.
std::string ValueText(char kind, uint32_t value) {
    char text[24];
    switch (kind) {
        // The word's bits are reread as signed: 0xffffffff prints as -1.
        case 'd': snprintf(text, sizeof text, "%d", static_cast<int32_t>(value)); break;
        case 'u': snprintf(text, sizeof text, "%u", value); break;
        case 'p':
            if (!value) return "NULL";
            [[fallthrough]];
        // Also takes a non-null 'p' and any letter without a case, so 16 prints as 0x10.
        default: snprintf(text, sizeof text, "0x%x", value); break;
    }
    return text;
}

std::string CallText(const char *name, const char *kinds, const uint32_t *args) {
    std::string text = name;
    text += '(';
    // Only the terminating zero of kinds ends the loop; empty kinds gives "name()" and leaves args
    // unread.
    for (int k = 0; kinds[k]; ++k) {
        if (k) text += ", ";
        text += ValueText(kinds[k], args[k]);
    }
    return text + ')';
}

std::string ErrnoText(int32_t err) {
    const char *name = nullptr;
    switch (err) {
        case kENOENT: name = "ENOENT"; break;
        case kESRCH: name = "ESRCH"; break;
        case kEIO: name = "EIO"; break;
        case kEBADF: name = "EBADF"; break;
        case kEAGAIN: name = "EAGAIN"; break;
        case kENOMEM: name = "ENOMEM"; break;
        case kEFAULT: name = "EFAULT"; break;
        case kENODEV: name = "ENODEV"; break;
        case kEINVAL: name = "EINVAL"; break;
        case kENOTTY: name = "ENOTTY"; break;
        case kENOSYS: name = "ENOSYS"; break;
    }
    // The minus sign is added here, so err comes in positive: -123 would print as "-E-123".
    return name ? std::string("-") + name : "-E" + std::to_string(err);
}

std::string TraceLine(int32_t process, const std::string &call, const std::string &result) {
    return "process " + std::to_string(process) + ": " + call + " = " + result;
}
