// Every constant of our TWAIN declarations against the value the published TWAIN 2.4 standard
// gives it. The layouts of the structures are checked at compile time in TwainTypes.h itself; a
// constant is only a number, and a wrong one (a capability asked for under another's id) builds
// and runs, answering "unsupported" where the standard's id is asked. Each row names the
// constant, gives ours and the standard's.

#include "twain/TwainTypes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillet {
namespace {

// Checks at run time that each listed constant from TwainTypes.h equals a number typed here by
// hand. The ROW macro turns a constant and its expected number into one record, the test gathers
// these records in a local table, and a single loop compares both numbers of each. No data source
// or manager is loaded and no state is shared, so the rows can stand in any order. Only constants
// with a row are covered: one added to the header goes unchecked until it gets a row too.
struct StandardValue {
    // Spelling of the constant, taken from a string literal and so valid for the whole run. It
    // plays no part in the comparison and is there to label a failure.
    const char* name;
    // Signed 64 bits hold every 16-bit or 32-bit value, signed or unsigned, without change.
    // TWON_DONTCARE16 therefore compares as 65535; if it were declared as a signed 16-bit -1, it
    // would arrive here as -1 and fail the row, where a 16-bit field could hide the difference.
    std::int64_t ours;
    // Must stay a literal number in each row. Written in terms of the header's own constants, it
    // would follow a mistake made there and the row would still pass.
    std::int64_t standard; // as TWAIN 2.4 defines it
};

// A macro because only the preprocessor can give both the spelling and the value of one argument:
// ROW(DAT_EVENT, 0x2) becomes StandardValue{"DAT_EVENT", DAT_EVENT, 0x2}. The # operator takes the
// argument as written, so the label stays the name even where the constant is itself a macro. The
// values fill the fields by position, so the order here must match the struct's; swapping the two
// numbers would still compile but report them the wrong way round.
#define ROW(name, standard)                                                                        \
    StandardValue {                                                                                \
#name, name, standard                                                                      \
    }

// A constant removed from the header or renamed there stops this test from compiling, while a
// changed value fails when it runs. Rows are never compared with one another, so equal numbers in
// different groups are fine, as with TWRC_CANCEL and TWCC_NODS, both 3.
TEST(TwainTypes, EveryConstantHasTheStandardsValue) {
    // The array takes its length from the rows, so adding one needs no count changed elsewhere.
    const StandardValue table[] = {
        // Data groups and the TWAIN 2 flags of SupportedGroups.
        ROW(DG_CONTROL, 0x1),
        ROW(DG_IMAGE, 0x2),
        ROW(DF_DSM2, 0x10000000),
        ROW(DF_APP2, 0x20000000),
        ROW(DF_DS2, 0x40000000),
        // Data argument types.
        ROW(DAT_NULL, 0x0),
        ROW(DAT_CAPABILITY, 0x1),
        ROW(DAT_EVENT, 0x2),
        ROW(DAT_IDENTITY, 0x3),
        ROW(DAT_PARENT, 0x4),
        ROW(DAT_PENDINGXFERS, 0x5),
        ROW(DAT_SETUPMEMXFER, 0x6),
        ROW(DAT_SETUPFILEXFER, 0x7),
        ROW(DAT_STATUS, 0x8),
        ROW(DAT_USERINTERFACE, 0x9),
        ROW(DAT_XFERGROUP, 0xa),
        ROW(DAT_CALLBACK, 0x10),
        ROW(DAT_STATUSUTF8, 0x11),
        ROW(DAT_CALLBACK2, 0x12),
        ROW(DAT_IMAGEINFO, 0x101),
        ROW(DAT_IMAGELAYOUT, 0x102),
        ROW(DAT_IMAGEMEMXFER, 0x103),
        ROW(DAT_IMAGENATIVEXFER, 0x104),
        ROW(DAT_IMAGEFILEXFER, 0x105),
        ROW(DAT_ENTRYPOINT, 0x403),
        // Messages.
        ROW(MSG_NULL, 0x0),
        ROW(MSG_GET, 0x1),
        ROW(MSG_GETCURRENT, 0x2),
        ROW(MSG_GETDEFAULT, 0x3),
        ROW(MSG_GETFIRST, 0x4),
        ROW(MSG_GETNEXT, 0x5),
        ROW(MSG_SET, 0x6),
        ROW(MSG_RESET, 0x7),
        ROW(MSG_QUERYSUPPORT, 0x8),
        ROW(MSG_XFERREADY, 0x101),
        ROW(MSG_CLOSEDSREQ, 0x102),
        ROW(MSG_CLOSEDSOK, 0x103),
        ROW(MSG_DEVICEEVENT, 0x104),
        ROW(MSG_OPENDSM, 0x301),
        ROW(MSG_CLOSEDSM, 0x302),
        ROW(MSG_OPENDS, 0x401),
        ROW(MSG_CLOSEDS, 0x402),
        ROW(MSG_USERSELECT, 0x403),
        ROW(MSG_DISABLEDS, 0x501),
        ROW(MSG_ENABLEDS, 0x502),
        ROW(MSG_ENABLEDSUIONLY, 0x503),
        ROW(MSG_PROCESSEVENT, 0x601),
        ROW(MSG_ENDXFER, 0x701),
        ROW(MSG_STOPFEEDER, 0x702),
        ROW(MSG_REGISTER_CALLBACK, 0x902),
        // Return codes.
        ROW(TWRC_SUCCESS, 0),
        ROW(TWRC_FAILURE, 1),
        ROW(TWRC_CHECKSTATUS, 2),
        ROW(TWRC_CANCEL, 3),
        ROW(TWRC_DSEVENT, 4),
        ROW(TWRC_NOTDSEVENT, 5),
        ROW(TWRC_XFERDONE, 6),
        ROW(TWRC_ENDOFLIST, 7),
        ROW(TWRC_INFONOTSUPPORTED, 8),
        ROW(TWRC_DATANOTAVAILABLE, 9),
        ROW(TWRC_BUSY, 10),
        ROW(TWRC_SCANNERLOCKED, 11),
        // Condition codes.
        ROW(TWCC_SUCCESS, 0),
        ROW(TWCC_BUMMER, 1),
        ROW(TWCC_LOWMEMORY, 2),
        ROW(TWCC_NODS, 3),
        ROW(TWCC_MAXCONNECTIONS, 4),
        ROW(TWCC_OPERATIONERROR, 5),
        ROW(TWCC_BADCAP, 6),
        ROW(TWCC_BADPROTOCOL, 9),
        ROW(TWCC_BADVALUE, 10),
        ROW(TWCC_SEQERROR, 11),
        ROW(TWCC_BADDEST, 12),
        ROW(TWCC_CAPUNSUPPORTED, 13),
        ROW(TWCC_CAPBADOPERATION, 14),
        ROW(TWCC_CAPSEQERROR, 15),
        ROW(TWCC_DENIED, 16),
        ROW(TWCC_FILEEXISTS, 17),
        ROW(TWCC_FILENOTFOUND, 18),
        ROW(TWCC_NOTEMPTY, 19),
        ROW(TWCC_PAPERJAM, 20),
        ROW(TWCC_PAPERDOUBLEFEED, 21),
        ROW(TWCC_FILEWRITEERROR, 22),
        ROW(TWCC_CHECKDEVICEONLINE, 23),
        ROW(TWCC_INTERLOCK, 24),
        // Container types.
        ROW(TWON_ARRAY, 3),
        ROW(TWON_ENUMERATION, 4),
        ROW(TWON_ONEVALUE, 5),
        ROW(TWON_RANGE, 6),
        ROW(TWON_DONTCARE16, 0xffff),
        // Item types.
        ROW(TWTY_INT8, 0x0),
        ROW(TWTY_INT16, 0x1),
        ROW(TWTY_INT32, 0x2),
        ROW(TWTY_UINT8, 0x3),
        ROW(TWTY_UINT16, 0x4),
        ROW(TWTY_UINT32, 0x5),
        ROW(TWTY_BOOL, 0x6),
        ROW(TWTY_FIX32, 0x7),
        ROW(TWTY_FRAME, 0x8),
        ROW(TWTY_STR32, 0x9),
        ROW(TWTY_STR64, 0xa),
        ROW(TWTY_STR128, 0xb),
        ROW(TWTY_STR255, 0xc),
        ROW(TWTY_HANDLE, 0xf),
        // Memory flags of TW_MEMORY.
        ROW(TWMF_APPOWNS, 0x1),
        ROW(TWMF_DSMOWNS, 0x2),
        ROW(TWMF_DSOWNS, 0x4),
        ROW(TWMF_POINTER, 0x8),
        ROW(TWMF_HANDLE, 0x10),
        // Answer bits of MSG_QUERYSUPPORT (the Item of a TWTY_INT32 one-value).
        ROW(TWQC_GET, 0x1),
        ROW(TWQC_SET, 0x2),
        ROW(TWQC_GETDEFAULT, 0x4),
        ROW(TWQC_GETCURRENT, 0x8),
        ROW(TWQC_RESET, 0x10),
        // Capabilities.
        ROW(CAP_XFERCOUNT, 0x1),
        ROW(ICAP_COMPRESSION, 0x100),
        ROW(ICAP_PIXELTYPE, 0x101),
        ROW(ICAP_UNITS, 0x102),
        ROW(ICAP_XFERMECH, 0x103),
        ROW(CAP_FEEDERENABLED, 0x1002),
        ROW(CAP_FEEDERLOADED, 0x1003),
        ROW(CAP_SUPPORTEDCAPS, 0x1005),
        ROW(CAP_AUTOFEED, 0x1007),
        ROW(CAP_INDICATORS, 0x100b),
        ROW(CAP_UICONTROLLABLE, 0x100e),
        ROW(CAP_DUPLEXENABLED, 0x1013),
        ROW(ICAP_PHYSICALWIDTH, 0x1111),
        ROW(ICAP_PHYSICALHEIGHT, 0x1112),
        ROW(ICAP_FRAMES, 0x1114),
        ROW(ICAP_XRESOLUTION, 0x1118),
        ROW(ICAP_YRESOLUTION, 0x1119),
        ROW(ICAP_PIXELFLAVOR, 0x111f),
        ROW(ICAP_BITDEPTH, 0x112b),
        ROW(CAP_DUPLEX, 0x1012),
        ROW(CAP_DEVICEONLINE, 0x100f),
        ROW(ICAP_BITORDER, 0x111c),
        ROW(ICAP_PLANARCHUNKY, 0x1120),
        ROW(ICAP_SUPPORTEDSIZES, 0x1122),
        // Capability values.
        ROW(TWSX_NATIVE, 0),
        ROW(TWSX_FILE, 1),
        ROW(TWSX_MEMORY, 2),
        ROW(TWCP_NONE, 0),
        ROW(TWCP_PACKBITS, 1),
        ROW(TWCP_GROUP31D, 2),
        ROW(TWCP_GROUP31DEOL, 3),
        ROW(TWCP_GROUP32D, 4),
        ROW(TWCP_GROUP4, 5),
        ROW(TWCP_JPEG, 6),
        ROW(TWCP_LZW, 7),
        ROW(TWCP_JBIG, 8),
        ROW(TWCP_PNG, 9),
        ROW(TWPT_BW, 0),
        ROW(TWPT_GRAY, 1),
        ROW(TWPT_RGB, 2),
        ROW(TWPF_CHOCOLATE, 0),
        ROW(TWPF_VANILLA, 1),
        ROW(TWUN_INCHES, 0),
        ROW(TWUN_CENTIMETERS, 1),
        ROW(TWUN_PIXELS, 5),
        ROW(TWBO_LSBFIRST, 0),
        ROW(TWBO_MSBFIRST, 1),
        ROW(TWPC_CHUNKY, 0),
        ROW(TWPC_PLANAR, 1),
        ROW(TWSS_NONE, 0),
        ROW(TWSS_A4, 1),
        ROW(TWSS_USLETTER, 3),
        ROW(TWSS_USLEGAL, 4),
        ROW(TWSS_A5, 5),
        ROW(TWDX_NONE, 0),
        ROW(TWDX_1PASSDUPLEX, 1),
        // Language and country of TW_VERSION.
        ROW(TWLG_ENGLISH_USA, 13),
        ROW(TWCY_USA, 1),
        // The protocol version these declarations describe.
        ROW(TWON_PROTOCOLMAJOR, 2),
        ROW(TWON_PROTOCOLMINOR, 4),
    };
    for (const StandardValue& row : table) {
        // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so one run lists
        // every wrong constant. The name is streamed because the macro's own message shows only
        // the expressions row.ours and row.standard with their values, which are the same
        // expressions for every row. Those values print in decimal: a row written as 0x103 appears
        // as 259.
        EXPECT_EQ(row.ours, row.standard) << row.name;
    }
}

#undef ROW

} // namespace
} // namespace quillet
