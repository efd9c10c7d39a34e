// The kernel's two passes over an inet_diag filter program, as
// net/ipv4/inet_diag.c has them (inet_diag_bc_audit with valid_cc, and
// inet_diag_bc_run), for the port comparisons, the jump and the no-op, the
// only ops the census sends: a program is checked against them without a kernel.
#pragma once

#include <linux/inet_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace inet_diag_program {

inline inet_diag_bc_op op_at(const uint8_t* program, int offset) {
    inet_diag_bc_op op;
    memcpy(&op, program + offset, sizeof op);
    return op;
}

// valid_cc: whether the offset that leaves cc bytes lies on the path of "yes" jumps.
inline bool valid_cc(const uint8_t* program, int len, int cc) {
    int at = 0;
    while (len >= 0) {
        if (cc > len)
            return false;
        if (cc == len)
            return true;
        const inet_diag_bc_op op = op_at(program, at);
        if (op.yes < 4 || (op.yes & 3) != 0)
            return false;
        len -= op.yes;
        at += op.yes;
    }
    return false;
}

/// Whether the kernel's audit accepts the program: false where it answers EINVAL.
inline bool audit(const uint8_t* program, size_t length) {
    const int bytecode_len = static_cast<int>(length);
    if (length < sizeof(inet_diag_bc_op))
        return false;
    int len = bytecode_len;
    int at = 0;
    while (len > 0) {
        if (len < static_cast<int>(sizeof(inet_diag_bc_op)))
            return false;  // the kernel reads the op regardless; a model must not
        int min_len = sizeof(inet_diag_bc_op);
        const inet_diag_bc_op op = op_at(program, at);
        switch (op.code) {
            case INET_DIAG_BC_S_GE:
            case INET_DIAG_BC_S_LE:
            case INET_DIAG_BC_D_GE:
            case INET_DIAG_BC_D_LE:
                min_len += sizeof(inet_diag_bc_op);
                if (len < min_len)
                    return false;
                break;
            case INET_DIAG_BC_JMP:
            case INET_DIAG_BC_NOP:
                break;
            default:
                return false;
        }
        if (op.code != INET_DIAG_BC_NOP) {
            if (op.no < min_len || op.no > len + 4 || (op.no & 3) != 0)
                return false;
            if (op.no < len && !valid_cc(program, bytecode_len, len - op.no))
                return false;
        }
        if (op.yes < min_len || op.yes > len + 4 || (op.yes & 3) != 0)
            return false;
        at += op.yes;
        len -= op.yes;
    }
    return len == 0;
}

/// inet_diag_bc_run on a socket with these host-order ports: true when the program accepts it. Only for a
/// program the audit accepted.
inline bool run(const uint8_t* program, size_t length, unsigned sport, unsigned dport) {
    int len = static_cast<int>(length);
    int at = 0;
    while (len > 0) {
        const inet_diag_bc_op op = op_at(program, at);
        // A comparison's port is the no field of the op after it.
        const bool source = op.code == INET_DIAG_BC_S_GE || op.code == INET_DIAG_BC_S_LE;
        const bool at_least = op.code == INET_DIAG_BC_S_GE || op.code == INET_DIAG_BC_D_GE;
        const bool compares = source || at_least || op.code == INET_DIAG_BC_D_LE;
        const unsigned port = source ? sport : dport;
        bool yes = op.code != INET_DIAG_BC_JMP;  // NOP: yes
        if (compares) {
            const unsigned bound = op_at(program, at + 4).no;
            yes = at_least ? port >= bound : port <= bound;
        }
        const int step = yes ? op.yes : op.no;
        len -= step;
        at += step;
    }
    return len == 0;
}

}  // namespace inet_diag_program
