#pragma once

// The TWAIN 2 protocol as it is laid out on Linux x86_64: the basic types, the structures the
// program, the data source manager and the data sources exchange, the constants they use and the
// entry-point types. Written by us from the published standard; every structure is checked below
// against the sizes and offsets of the Linux ABI, so a field out of place fails the build.
//
// All structures are plain C layouts packed on 2-byte boundaries (pointer members sit at
// unaligned offsets; copy them with memcpy or read them through the struct, never through a
// pointer to the member). The 32-bit types are 32 bits wide (the pre-2.4 Linux layout with 8-byte
// `long` is not supported). Entry points use the plain C calling convention.
//
// This header only adds to itself: names, once published, are not renamed or removed.

#include <cstddef>
#include <cstdint>

namespace quillet {

// --- Basic types ---------------------------------------------------------------------------------

using TW_INT8 = char;
using TW_UINT8 = unsigned char;
using TW_INT16 = short;
using TW_UINT16 = unsigned short;
using TW_INT32 = int;
using TW_UINT32 = unsigned int;
using TW_BOOL = unsigned short;
using TW_HANDLE = void*;
using TW_MEMREF = void*;
using TW_UINTPTR = std::uintptr_t;

using TW_STR32 = char[34];
using TW_STR64 = char[66];
using TW_STR128 = char[130];
using TW_STR255 = char[256];

static_assert(sizeof(TW_INT16) == 2 && sizeof(TW_INT32) == 4 && sizeof(TW_BOOL) == 2);
static_assert(sizeof(TW_HANDLE) == 8 && sizeof(TW_UINTPTR) == 8, "Linux x86_64 layout only");

#pragma pack(push, 2)

// --- Structures ----------------------------------------------------------------------------------

struct TW_FIX32 {
    TW_INT16 Whole;
    TW_UINT16 Frac;
};

struct TW_FRAME {
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
};

struct TW_VERSION {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
};

struct TW_IDENTITY {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
};

struct TW_STATUS {
    TW_UINT16 ConditionCode;
    union {
        TW_UINT16 Data;
        TW_UINT16 Reserved;
    };
};

struct TW_USERINTERFACE {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent; // NULL on Linux
};

struct TW_EVENT {
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
};

struct TW_CAPABILITY {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer; // allocated with DSM_MemAllocate; freed by whoever the triplet says
};

struct TW_ONEVALUE {
    TW_UINT16 ItemType;
    TW_UINT32 Item; // the value, in the low bytes for items narrower than 32 bits
};

// The list containers end in an item list whose real length follows from NumItems and ItemType;
// allocate enumerationBytes / arrayBytes (below) for them, not sizeof.
struct TW_ENUMERATION {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    TW_UINT8 ItemList[1];
};

struct TW_ARRAY {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT8 ItemList[1];
};

struct TW_RANGE {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
};

struct TW_IMAGEINFO {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
};

struct TW_IMAGELAYOUT {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
};

struct TW_SETUPMEMXFER {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
};

struct TW_MEMORY {
    TW_UINT32 Flags; // TWMF_...
    TW_UINT32 Length;
    TW_MEMREF TheMem;
};

struct TW_IMAGEMEMXFER {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
};

struct TW_PENDINGXFERS {
    TW_UINT16 Count;
    union {
        TW_UINT32 EOJ;
        TW_UINT32 Reserved;
    };
};

// RefCon of TW_CALLBACK holds 32 bits only; use TW_CALLBACK2 when it must hold a pointer.
struct TW_CALLBACK {
    TW_MEMREF CallBackProc; // a TWAIN_CALLBACK_PROC
    TW_UINT32 RefCon;
    TW_INT16 Message;
};

struct TW_CALLBACK2 {
    TW_MEMREF CallBackProc; // a TWAIN_CALLBACK_PROC
    TW_UINTPTR RefCon;
    TW_INT16 Message;
};

#pragma pack(pop)

// --- Entry points --------------------------------------------------------------------------------

// DSM_Entry of the manager: (origin, destination or NULL for the manager itself, DG, DAT, MSG,
// data). Returns a TWRC_ code; after anything but TWRC_SUCCESS the condition code is asked with
// DG_CONTROL / DAT_STATUS / MSG_GET.
using DSM_ENTRY_PROC = TW_UINT16 (*)(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg,
                                     TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

// DS_Entry of a data source: (the application's identity, DG, DAT, MSG, data). The application
// identity is a temporary copy: a source that needs it later copies it. Our manager calls DS_Entry
// holding its lock; what a source may do from threads of its own is said in
// twain/manager/DataSourceManager.h.
using DS_ENTRY_PROC = TW_UINT16 (*)(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                    TW_MEMREF data);

// The application's callback, called by the manager as (source identity, application identity,
// DG_CONTROL, DAT_NULL, MSG_XFERREADY | MSG_CLOSEDSREQ | MSG_CLOSEDSOK | MSG_DEVICEEVENT, RefCon
// converted to a pointer), on the thread on which the source raised the event.
using TWAIN_CALLBACK_PROC = TW_UINT16 (*)(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg,
                                          TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

// The manager's memory functions: allocate is calloc (NULL for 0 bytes), free is free, lock
// returns the handle itself, unlock does nothing.
using DSM_MEM_ALLOCATE_PROC = TW_HANDLE (*)(TW_UINT32 size);
using DSM_MEM_FREE_PROC = void (*)(TW_HANDLE handle);
using DSM_MEM_LOCK_PROC = TW_MEMREF (*)(TW_HANDLE handle);
using DSM_MEM_UNLOCK_PROC = void (*)(TW_HANDLE handle);

#pragma pack(push, 2)

// Handed to a DF_DS2 source with DAT_ENTRYPOINT / MSG_SET before MSG_OPENDS, and to a DF_APP2
// application on DAT_ENTRYPOINT / MSG_GET. Size must be sizeof(TW_ENTRYPOINT), 44.
struct TW_ENTRYPOINT {
    TW_UINT32 Size;
    DSM_ENTRY_PROC DSM_Entry;
    DSM_MEM_ALLOCATE_PROC DSM_MemAllocate;
    DSM_MEM_FREE_PROC DSM_MemFree;
    DSM_MEM_LOCK_PROC DSM_MemLock;
    DSM_MEM_UNLOCK_PROC DSM_MemUnlock;
};

#pragma pack(pop)

// Exported names, for dlsym.
inline constexpr const char* DSM_ENTRY_NAME = "DSM_Entry";
inline constexpr const char* DS_ENTRY_NAME = "DS_Entry";
inline constexpr const char* DSM_MEM_ALLOCATE_NAME = "DSM_MemAllocate";
inline constexpr const char* DSM_MEM_FREE_NAME = "DSM_MemFree";
inline constexpr const char* DSM_MEM_LOCK_NAME = "DSM_MemLock";
inline constexpr const char* DSM_MEM_UNLOCK_NAME = "DSM_MemUnlock";

// --- Constants -----------------------------------------------------------------------------------

// Data groups and the TWAIN 2 flags of SupportedGroups.
inline constexpr TW_UINT32 DG_CONTROL = 0x1;
inline constexpr TW_UINT32 DG_IMAGE = 0x2;
inline constexpr TW_UINT32 DF_DSM2 = 0x10000000;
inline constexpr TW_UINT32 DF_APP2 = 0x20000000;
inline constexpr TW_UINT32 DF_DS2 = 0x40000000;

// Data argument types.
inline constexpr TW_UINT16 DAT_NULL = 0x0;
inline constexpr TW_UINT16 DAT_CAPABILITY = 0x1;
inline constexpr TW_UINT16 DAT_EVENT = 0x2;
inline constexpr TW_UINT16 DAT_IDENTITY = 0x3;
inline constexpr TW_UINT16 DAT_PARENT = 0x4;
inline constexpr TW_UINT16 DAT_PENDINGXFERS = 0x5;
inline constexpr TW_UINT16 DAT_SETUPMEMXFER = 0x6;
inline constexpr TW_UINT16 DAT_SETUPFILEXFER = 0x7;
inline constexpr TW_UINT16 DAT_STATUS = 0x8;
inline constexpr TW_UINT16 DAT_USERINTERFACE = 0x9;
inline constexpr TW_UINT16 DAT_XFERGROUP = 0xa;
inline constexpr TW_UINT16 DAT_CALLBACK = 0x10;
inline constexpr TW_UINT16 DAT_STATUSUTF8 = 0x11;
inline constexpr TW_UINT16 DAT_CALLBACK2 = 0x12;
inline constexpr TW_UINT16 DAT_IMAGEINFO = 0x101;
inline constexpr TW_UINT16 DAT_IMAGELAYOUT = 0x102;
inline constexpr TW_UINT16 DAT_IMAGEMEMXFER = 0x103;
inline constexpr TW_UINT16 DAT_IMAGENATIVEXFER = 0x104;
inline constexpr TW_UINT16 DAT_IMAGEFILEXFER = 0x105;
inline constexpr TW_UINT16 DAT_ENTRYPOINT = 0x403;

// Messages.
inline constexpr TW_UINT16 MSG_NULL = 0x0;
inline constexpr TW_UINT16 MSG_GET = 0x1;
inline constexpr TW_UINT16 MSG_GETCURRENT = 0x2;
inline constexpr TW_UINT16 MSG_GETDEFAULT = 0x3;
inline constexpr TW_UINT16 MSG_GETFIRST = 0x4;
inline constexpr TW_UINT16 MSG_GETNEXT = 0x5;
inline constexpr TW_UINT16 MSG_SET = 0x6;
inline constexpr TW_UINT16 MSG_RESET = 0x7;
inline constexpr TW_UINT16 MSG_QUERYSUPPORT = 0x8;
inline constexpr TW_UINT16 MSG_XFERREADY = 0x101;
inline constexpr TW_UINT16 MSG_CLOSEDSREQ = 0x102;
inline constexpr TW_UINT16 MSG_CLOSEDSOK = 0x103;
inline constexpr TW_UINT16 MSG_DEVICEEVENT = 0x104;
inline constexpr TW_UINT16 MSG_OPENDSM = 0x301;
inline constexpr TW_UINT16 MSG_CLOSEDSM = 0x302;
inline constexpr TW_UINT16 MSG_OPENDS = 0x401;
inline constexpr TW_UINT16 MSG_CLOSEDS = 0x402;
inline constexpr TW_UINT16 MSG_USERSELECT = 0x403;
inline constexpr TW_UINT16 MSG_DISABLEDS = 0x501;
inline constexpr TW_UINT16 MSG_ENABLEDS = 0x502;
inline constexpr TW_UINT16 MSG_ENABLEDSUIONLY = 0x503;
inline constexpr TW_UINT16 MSG_PROCESSEVENT = 0x601;
inline constexpr TW_UINT16 MSG_ENDXFER = 0x701;
inline constexpr TW_UINT16 MSG_STOPFEEDER = 0x702;
inline constexpr TW_UINT16 MSG_REGISTER_CALLBACK = 0x902;

// Return codes.
inline constexpr TW_UINT16 TWRC_SUCCESS = 0;
inline constexpr TW_UINT16 TWRC_FAILURE = 1;
inline constexpr TW_UINT16 TWRC_CHECKSTATUS = 2;
inline constexpr TW_UINT16 TWRC_CANCEL = 3;
inline constexpr TW_UINT16 TWRC_DSEVENT = 4;
inline constexpr TW_UINT16 TWRC_NOTDSEVENT = 5;
inline constexpr TW_UINT16 TWRC_XFERDONE = 6;
inline constexpr TW_UINT16 TWRC_ENDOFLIST = 7;
inline constexpr TW_UINT16 TWRC_INFONOTSUPPORTED = 8;
inline constexpr TW_UINT16 TWRC_DATANOTAVAILABLE = 9;
inline constexpr TW_UINT16 TWRC_BUSY = 10;
inline constexpr TW_UINT16 TWRC_SCANNERLOCKED = 11;

// Condition codes.
inline constexpr TW_UINT16 TWCC_SUCCESS = 0;
inline constexpr TW_UINT16 TWCC_BUMMER = 1;
inline constexpr TW_UINT16 TWCC_LOWMEMORY = 2;
inline constexpr TW_UINT16 TWCC_NODS = 3;
inline constexpr TW_UINT16 TWCC_MAXCONNECTIONS = 4;
inline constexpr TW_UINT16 TWCC_OPERATIONERROR = 5;
inline constexpr TW_UINT16 TWCC_BADCAP = 6;
inline constexpr TW_UINT16 TWCC_BADPROTOCOL = 9;
inline constexpr TW_UINT16 TWCC_BADVALUE = 10;
inline constexpr TW_UINT16 TWCC_SEQERROR = 11;
inline constexpr TW_UINT16 TWCC_BADDEST = 12;
inline constexpr TW_UINT16 TWCC_CAPUNSUPPORTED = 13;
inline constexpr TW_UINT16 TWCC_CAPBADOPERATION = 14;
inline constexpr TW_UINT16 TWCC_CAPSEQERROR = 15;
inline constexpr TW_UINT16 TWCC_DENIED = 16;
inline constexpr TW_UINT16 TWCC_FILEEXISTS = 17;
inline constexpr TW_UINT16 TWCC_FILENOTFOUND = 18;
inline constexpr TW_UINT16 TWCC_NOTEMPTY = 19;
inline constexpr TW_UINT16 TWCC_PAPERJAM = 20;
inline constexpr TW_UINT16 TWCC_PAPERDOUBLEFEED = 21;
inline constexpr TW_UINT16 TWCC_FILEWRITEERROR = 22;
inline constexpr TW_UINT16 TWCC_CHECKDEVICEONLINE = 23;
inline constexpr TW_UINT16 TWCC_INTERLOCK = 24; // a cover or interlock is open

// Container types.
inline constexpr TW_UINT16 TWON_ARRAY = 3;
inline constexpr TW_UINT16 TWON_ENUMERATION = 4;
inline constexpr TW_UINT16 TWON_ONEVALUE = 5;
inline constexpr TW_UINT16 TWON_RANGE = 6;
inline constexpr TW_UINT16 TWON_DONTCARE16 = 0xffff;

// Item types.
inline constexpr TW_UINT16 TWTY_INT8 = 0x0;
inline constexpr TW_UINT16 TWTY_INT16 = 0x1;
inline constexpr TW_UINT16 TWTY_INT32 = 0x2;
inline constexpr TW_UINT16 TWTY_UINT8 = 0x3;
inline constexpr TW_UINT16 TWTY_UINT16 = 0x4;
inline constexpr TW_UINT16 TWTY_UINT32 = 0x5;
inline constexpr TW_UINT16 TWTY_BOOL = 0x6;
inline constexpr TW_UINT16 TWTY_FIX32 = 0x7;
inline constexpr TW_UINT16 TWTY_FRAME = 0x8;
inline constexpr TW_UINT16 TWTY_STR32 = 0x9;
inline constexpr TW_UINT16 TWTY_STR64 = 0xa;
inline constexpr TW_UINT16 TWTY_STR128 = 0xb;
inline constexpr TW_UINT16 TWTY_STR255 = 0xc;
inline constexpr TW_UINT16 TWTY_HANDLE = 0xf;

// Memory flags of TW_MEMORY.
inline constexpr TW_UINT32 TWMF_APPOWNS = 0x1;
inline constexpr TW_UINT32 TWMF_DSMOWNS = 0x2;
inline constexpr TW_UINT32 TWMF_DSOWNS = 0x4;
inline constexpr TW_UINT32 TWMF_POINTER = 0x8;
inline constexpr TW_UINT32 TWMF_HANDLE = 0x10;

// Answer bits of MSG_QUERYSUPPORT (the Item of a TWTY_INT32 one-value).
inline constexpr TW_INT32 TWQC_GET = 0x1;
inline constexpr TW_INT32 TWQC_SET = 0x2;
inline constexpr TW_INT32 TWQC_GETDEFAULT = 0x4;
inline constexpr TW_INT32 TWQC_GETCURRENT = 0x8;
inline constexpr TW_INT32 TWQC_RESET = 0x10;

// Capabilities.
inline constexpr TW_UINT16 CAP_XFERCOUNT = 0x1;
inline constexpr TW_UINT16 ICAP_COMPRESSION = 0x100;
inline constexpr TW_UINT16 ICAP_PIXELTYPE = 0x101;
inline constexpr TW_UINT16 ICAP_UNITS = 0x102;
inline constexpr TW_UINT16 ICAP_XFERMECH = 0x103;
inline constexpr TW_UINT16 CAP_FEEDERENABLED = 0x1002;
inline constexpr TW_UINT16 CAP_FEEDERLOADED = 0x1003;
inline constexpr TW_UINT16 CAP_SUPPORTEDCAPS = 0x1005;
inline constexpr TW_UINT16 CAP_AUTOFEED = 0x1007;
inline constexpr TW_UINT16 CAP_INDICATORS = 0x100b;
inline constexpr TW_UINT16 CAP_UICONTROLLABLE = 0x100e;
inline constexpr TW_UINT16 CAP_DUPLEXENABLED = 0x1013;
inline constexpr TW_UINT16 ICAP_PHYSICALWIDTH = 0x1111;
inline constexpr TW_UINT16 ICAP_PHYSICALHEIGHT = 0x1112;
inline constexpr TW_UINT16 ICAP_FRAMES = 0x1114;
inline constexpr TW_UINT16 ICAP_XRESOLUTION = 0x1118;
inline constexpr TW_UINT16 ICAP_YRESOLUTION = 0x1119;
inline constexpr TW_UINT16 ICAP_PIXELFLAVOR = 0x111f;
inline constexpr TW_UINT16 ICAP_BITDEPTH = 0x112b;
inline constexpr TW_UINT16 CAP_DUPLEX = 0x1012;
inline constexpr TW_UINT16 CAP_DEVICEONLINE = 0x100f;
inline constexpr TW_UINT16 ICAP_BITORDER = 0x111c;
inline constexpr TW_UINT16 ICAP_PLANARCHUNKY = 0x1120;
inline constexpr TW_UINT16 ICAP_SUPPORTEDSIZES = 0x1122;

// Capability values.
inline constexpr TW_UINT16 TWSX_NATIVE = 0;
inline constexpr TW_UINT16 TWSX_FILE = 1;
inline constexpr TW_UINT16 TWSX_MEMORY = 2;
inline constexpr TW_UINT16 TWCP_NONE = 0;
inline constexpr TW_UINT16 TWCP_PACKBITS = 1;
inline constexpr TW_UINT16 TWCP_GROUP31D = 2;
inline constexpr TW_UINT16 TWCP_GROUP31DEOL = 3;
inline constexpr TW_UINT16 TWCP_GROUP32D = 4;
inline constexpr TW_UINT16 TWCP_GROUP4 = 5;
inline constexpr TW_UINT16 TWCP_JPEG = 6;
inline constexpr TW_UINT16 TWCP_LZW = 7;
inline constexpr TW_UINT16 TWCP_JBIG = 8;
inline constexpr TW_UINT16 TWCP_PNG = 9;
inline constexpr TW_UINT16 TWPT_BW = 0;
inline constexpr TW_UINT16 TWPT_GRAY = 1;
inline constexpr TW_UINT16 TWPT_RGB = 2;
inline constexpr TW_UINT16 TWPF_CHOCOLATE = 0;
inline constexpr TW_UINT16 TWPF_VANILLA = 1;
inline constexpr TW_UINT16 TWUN_INCHES = 0;
inline constexpr TW_UINT16 TWUN_CENTIMETERS = 1;
inline constexpr TW_UINT16 TWUN_PIXELS = 5;
inline constexpr TW_UINT16 TWBO_LSBFIRST = 0;
inline constexpr TW_UINT16 TWBO_MSBFIRST = 1;
inline constexpr TW_UINT16 TWPC_CHUNKY = 0;
inline constexpr TW_UINT16 TWPC_PLANAR = 1;
inline constexpr TW_UINT16 TWSS_NONE = 0;
inline constexpr TW_UINT16 TWSS_A4 = 1;
inline constexpr TW_UINT16 TWSS_USLETTER = 3;
inline constexpr TW_UINT16 TWSS_USLEGAL = 4;
inline constexpr TW_UINT16 TWSS_A5 = 5;
inline constexpr TW_UINT16 TWDX_NONE = 0;
inline constexpr TW_UINT16 TWDX_1PASSDUPLEX = 1;

// Language and country of TW_VERSION.
inline constexpr TW_UINT16 TWLG_ENGLISH_USA = 13;
inline constexpr TW_UINT16 TWCY_USA = 1;

// The protocol version these declarations describe.
inline constexpr TW_UINT16 TWON_PROTOCOLMAJOR = 2;
inline constexpr TW_UINT16 TWON_PROTOCOLMINOR = 4;

// --- Helpers -------------------------------------------------------------------------------------

// Bytes of one list item of `itemType`, or 0 for an unknown type.
constexpr std::size_t itemSize(TW_UINT16 itemType) {
    switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8:
        return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
        return 4;
    case TWTY_FRAME:
        return 16;
    case TWTY_STR32:
        return 34;
    case TWTY_STR64:
        return 66;
    case TWTY_STR128:
        return 130;
    case TWTY_STR255:
        return 256;
    case TWTY_HANDLE:
        return 8;
    default:
        return 0;
    }
}

// Bytes of a container holding `count` items of `itemType` (0 items still take the header).
constexpr std::size_t enumerationBytes(TW_UINT16 itemType, std::size_t count) {
    return offsetof(TW_ENUMERATION, ItemList) + count * itemSize(itemType);
}
constexpr std::size_t arrayBytes(TW_UINT16 itemType, std::size_t count) {
    return offsetof(TW_ARRAY, ItemList) + count * itemSize(itemType);
}

// --- Layout checks (Linux x86_64) ----------------------------------------------------------------

#define QUILLET_TWAIN_AT(type, field, offset) static_assert(offsetof(type, field) == (offset))

static_assert(sizeof(TW_INT8) == 1 && sizeof(TW_UINT8) == 1 && sizeof(TW_UINT16) == 2 &&
              sizeof(TW_UINT32) == 4 && sizeof(TW_MEMREF) == 8);
static_assert(sizeof(TW_STR32) == 34 && sizeof(TW_STR64) == 66 && sizeof(TW_STR128) == 130 &&
              sizeof(TW_STR255) == 256);
static_assert(itemSize(TWTY_INT8) == 1 && itemSize(TWTY_UINT8) == 1);
static_assert(itemSize(TWTY_INT16) == 2 && itemSize(TWTY_UINT16) == 2 && itemSize(TWTY_BOOL) == 2);
static_assert(itemSize(TWTY_INT32) == 4 && itemSize(TWTY_UINT32) == 4 && itemSize(TWTY_FIX32) == 4);
static_assert(itemSize(TWTY_FRAME) == sizeof(TW_FRAME) && itemSize(TWTY_HANDLE) == 8);
static_assert(itemSize(TWTY_STR32) == 34 && itemSize(TWTY_STR64) == 66 &&
              itemSize(TWTY_STR128) == 130 && itemSize(TWTY_STR255) == 256);

static_assert(sizeof(TW_FIX32) == 4);
QUILLET_TWAIN_AT(TW_FIX32, Frac, 2);
static_assert(sizeof(TW_FRAME) == 16);
QUILLET_TWAIN_AT(TW_FRAME, Bottom, 12);

static_assert(sizeof(TW_VERSION) == 42);
QUILLET_TWAIN_AT(TW_VERSION, MinorNum, 2);
QUILLET_TWAIN_AT(TW_VERSION, Language, 4);
QUILLET_TWAIN_AT(TW_VERSION, Country, 6);
QUILLET_TWAIN_AT(TW_VERSION, Info, 8);

static_assert(sizeof(TW_IDENTITY) == 156);
QUILLET_TWAIN_AT(TW_IDENTITY, Version, 4);
QUILLET_TWAIN_AT(TW_IDENTITY, ProtocolMajor, 46);
QUILLET_TWAIN_AT(TW_IDENTITY, ProtocolMinor, 48);
QUILLET_TWAIN_AT(TW_IDENTITY, SupportedGroups, 50);
QUILLET_TWAIN_AT(TW_IDENTITY, Manufacturer, 54);
QUILLET_TWAIN_AT(TW_IDENTITY, ProductFamily, 88);
QUILLET_TWAIN_AT(TW_IDENTITY, ProductName, 122);

static_assert(sizeof(TW_STATUS) == 4);
QUILLET_TWAIN_AT(TW_STATUS, Data, 2);

static_assert(sizeof(TW_USERINTERFACE) == 12);
QUILLET_TWAIN_AT(TW_USERINTERFACE, ModalUI, 2);
QUILLET_TWAIN_AT(TW_USERINTERFACE, hParent, 4);

static_assert(sizeof(TW_EVENT) == 10);
QUILLET_TWAIN_AT(TW_EVENT, TWMessage, 8);

static_assert(sizeof(TW_CAPABILITY) == 12);
QUILLET_TWAIN_AT(TW_CAPABILITY, ConType, 2);
QUILLET_TWAIN_AT(TW_CAPABILITY, hContainer, 4);

static_assert(sizeof(TW_ONEVALUE) == 6);
QUILLET_TWAIN_AT(TW_ONEVALUE, Item, 2);

static_assert(sizeof(TW_ENUMERATION) == 16);
QUILLET_TWAIN_AT(TW_ENUMERATION, NumItems, 2);
QUILLET_TWAIN_AT(TW_ENUMERATION, CurrentIndex, 6);
QUILLET_TWAIN_AT(TW_ENUMERATION, DefaultIndex, 10);
QUILLET_TWAIN_AT(TW_ENUMERATION, ItemList, 14);

static_assert(sizeof(TW_ARRAY) == 8);
QUILLET_TWAIN_AT(TW_ARRAY, NumItems, 2);
QUILLET_TWAIN_AT(TW_ARRAY, ItemList, 6);

static_assert(sizeof(TW_RANGE) == 22);
QUILLET_TWAIN_AT(TW_RANGE, MinValue, 2);
QUILLET_TWAIN_AT(TW_RANGE, MaxValue, 6);
QUILLET_TWAIN_AT(TW_RANGE, StepSize, 10);
QUILLET_TWAIN_AT(TW_RANGE, DefaultValue, 14);
QUILLET_TWAIN_AT(TW_RANGE, CurrentValue, 18);

static_assert(sizeof(TW_IMAGEINFO) == 42);
QUILLET_TWAIN_AT(TW_IMAGEINFO, YResolution, 4);
QUILLET_TWAIN_AT(TW_IMAGEINFO, ImageWidth, 8);
QUILLET_TWAIN_AT(TW_IMAGEINFO, ImageLength, 12);
QUILLET_TWAIN_AT(TW_IMAGEINFO, SamplesPerPixel, 16);
QUILLET_TWAIN_AT(TW_IMAGEINFO, BitsPerSample, 18);
QUILLET_TWAIN_AT(TW_IMAGEINFO, BitsPerPixel, 34);
QUILLET_TWAIN_AT(TW_IMAGEINFO, Planar, 36);
QUILLET_TWAIN_AT(TW_IMAGEINFO, PixelType, 38);
QUILLET_TWAIN_AT(TW_IMAGEINFO, Compression, 40);

static_assert(sizeof(TW_IMAGELAYOUT) == 28);
QUILLET_TWAIN_AT(TW_IMAGELAYOUT, DocumentNumber, 16);
QUILLET_TWAIN_AT(TW_IMAGELAYOUT, FrameNumber, 24);

static_assert(sizeof(TW_SETUPMEMXFER) == 12);
QUILLET_TWAIN_AT(TW_SETUPMEMXFER, MaxBufSize, 4);
QUILLET_TWAIN_AT(TW_SETUPMEMXFER, Preferred, 8);

static_assert(sizeof(TW_MEMORY) == 16);
QUILLET_TWAIN_AT(TW_MEMORY, Length, 4);
QUILLET_TWAIN_AT(TW_MEMORY, TheMem, 8);

static_assert(sizeof(TW_IMAGEMEMXFER) == 42);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, BytesPerRow, 2);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, Columns, 6);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, Rows, 10);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, XOffset, 14);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, YOffset, 18);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, BytesWritten, 22);
QUILLET_TWAIN_AT(TW_IMAGEMEMXFER, Memory, 26);

static_assert(sizeof(TW_PENDINGXFERS) == 6);
QUILLET_TWAIN_AT(TW_PENDINGXFERS, EOJ, 2);

static_assert(sizeof(TW_CALLBACK) == 14);
QUILLET_TWAIN_AT(TW_CALLBACK, RefCon, 8);
QUILLET_TWAIN_AT(TW_CALLBACK, Message, 12);

static_assert(sizeof(TW_CALLBACK2) == 18);
QUILLET_TWAIN_AT(TW_CALLBACK2, RefCon, 8);
QUILLET_TWAIN_AT(TW_CALLBACK2, Message, 16);

static_assert(sizeof(TW_ENTRYPOINT) == 44);
QUILLET_TWAIN_AT(TW_ENTRYPOINT, DSM_Entry, 4);
QUILLET_TWAIN_AT(TW_ENTRYPOINT, DSM_MemAllocate, 12);
QUILLET_TWAIN_AT(TW_ENTRYPOINT, DSM_MemFree, 20);
QUILLET_TWAIN_AT(TW_ENTRYPOINT, DSM_MemLock, 28);
QUILLET_TWAIN_AT(TW_ENTRYPOINT, DSM_MemUnlock, 36);

#undef QUILLET_TWAIN_AT

} // namespace quillet
