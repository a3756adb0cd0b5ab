// The kernel-streaming class driver interface a minidriver is written against: identifiers
// and property records, automation tables, data formats and ranges, pin/filter/device
// descriptors and dispatch tables, the KS objects, object bags, stream pointers, and the
// class driver's functions. Records have the platform's x64 layouts.
//
// Behaviour the platform leaves open, as this class driver does it:
// - Device dispatch callbacks (Add, Start, PostStart, Stop, Remove, SurpriseRemoval,
//   QueryCapabilities, SetPower, ...) are called WITHOUT the device mutex held; a minidriver
//   that needs it takes it with KsAcquireDevice itself.
// - PostStart runs right after a successful Start, before the START request completes; a
//   PostStart failure fails the START request, but the device stays started (a later REMOVE
//   stops it first).
// - REMOVE of a started device calls Stop, then Remove; REMOVE of a device that is not
//   started (never started, start failed, or stopped) calls Remove only. Remove runs once.
// - SET_POWER (device state): a power-down calls SetPower before the request goes down, a
//   power-up after the lower driver completed it; a request for the current state goes down
//   without a SetPower call. System power requests only record KSDEVICE.SystemPowerState.
// - Property requests on a filter (and its nodes) are serialised by the filter's control
//   mutex; see KsGetFilterFromIrp and the routing rules beside IOCTL_KS_PROPERTY.
// - Pins: see "Pins as this class driver runs them" below.
#pragma once

#include <wdm.h>

// ---------------------------------------------------------------------------------------
// Platform types the class driver's records use.
typedef PVOID PSECURITY_DESCRIPTOR;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
#ifndef LUMACAP_POWER_ACTION_DEFINED
#define LUMACAP_POWER_ACTION_DEFINED
typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
} POWER_ACTION, *PPOWER_ACTION;
#endif
#ifndef LUMACAP_GUID_NULL_DEFINED
#define LUMACAP_GUID_NULL_DEFINED
DEFINE_GUID(GUID_NULL, 0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#endif

// A GUID constant from its STATIC_ field list: DEFINE_KS_GUID(KSNAME_Filter) defines
// KSNAME_Filter from STATIC_KSNAME_Filter.
#define KS_GUID_FROM_FIELDS(name, ...) DEFINE_GUID(name, __VA_ARGS__)
#define DEFINE_KS_GUID(name) KS_GUID_FROM_FIELDS(name, STATIC_##name)

// ---------------------------------------------------------------------------------------
// Identifiers: property, method and event requests all start with one.
typedef struct {
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// A property addressed to a topology node (KSPROPERTY_TYPE_TOPOLOGY set in Flags).
typedef struct {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
} KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSP_NODE) == 32);

// A property addressed to a pin type of a filter.
typedef struct {
  KSPROPERTY Property;
  ULONG PinId;
  union {
    ULONG Reserved;
    ULONG Flags;
  };
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32);

// A counted list: Size bytes in all (this header included, unless a property says
// otherwise), Count items following.
typedef struct {
  ULONG Size;
  ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
typedef KSMULTIPLE_ITEM KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

// ---------------------------------------------------------------------------------------
// Property values: the description a basic-support request reports.
#define STATIC_KSPROPTYPESETID_General 0x97E99BA0L, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_KS_GUID(KSPROPTYPESETID_General);

// Variant types used as property type ids in KSPROPTYPESETID_General.
#define VT_EMPTY 0
#define VT_I2 2
#define VT_I4 3
#define VT_BOOL 11
#define VT_I1 16
#define VT_UI1 17
#define VT_UI2 18
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21

#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

typedef struct {
  ULONG AccessFlags;      // KSPROPERTY_TYPE_BASICSUPPORT plus GET and/or SET
  ULONG DescriptionSize;  // this record, the members headers and their members
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

typedef struct {
  ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
  ULONG MembersSize;   // bytes of one member
  ULONG MembersCount;
  ULONG Flags;         // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

typedef union {
  struct {
    LONG SignedMinimum;
    LONG SignedMaximum;
  };
  struct {
    ULONG UnsignedMinimum;
    ULONG UnsignedMaximum;
  };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

typedef struct {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;
static_assert(sizeof(KSPROPERTY_MEMBERSLIST) == 24);

typedef struct {
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;
static_assert(sizeof(KSPROPERTY_VALUES) == 40);

// ---------------------------------------------------------------------------------------
// Automation tables.
typedef NTSTATUS (*PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct {
  ULONG PropertyId;
  union {
    PFNKSHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  ULONG MinProperty;  // bytes of the property (request) buffer
  ULONG MinData;      // bytes of the data buffer
  union {
    PFNKSHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  const KSPROPERTY_VALUES* Values;
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;
static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(offsetof(KSPROPERTY_ITEM, MinProperty) == 16);
static_assert(offsetof(KSPROPERTY_ITEM, Values) == 32);
static_assert(offsetof(KSPROPERTY_ITEM, SupportHandler) == 56);

typedef struct KSFASTPROPERTY_ITEM KSFASTPROPERTY_ITEM;  // fast I/O is not used
typedef struct KSMETHOD_SET KSMETHOD_SET;                // no method sets are used
typedef struct KSEVENT_SET KSEVENT_SET;                  // no event sets are used

typedef struct {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const KSFASTPROPERTY_ITEM* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;
static_assert(sizeof(KSPROPERTY_SET) == 40);

typedef struct {
  ULONG PropertySetsCount;
  ULONG PropertyItemSize;  // stride of each set's item array, at least sizeof(KSPROPERTY_ITEM)
  const KSPROPERTY_SET* PropertySets;
  ULONG MethodSetsCount;
  ULONG MethodItemSize;
  const KSMETHOD_SET* MethodSets;
  ULONG EventSetsCount;
  ULONG EventItemSize;
  const KSEVENT_SET* EventSets;
} KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;
static_assert(sizeof(KSAUTOMATION_TABLE) == 48);

// ---------------------------------------------------------------------------------------
// Data formats and ranges (the two share one layout).
typedef union {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);

#ifndef STATUS_NO_MATCH
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#endif

#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES 0x00000002

#define STATIC_KSDATAFORMAT_TYPE_STREAM 0xE436EB83L, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
DEFINE_KS_GUID(KSDATAFORMAT_TYPE_STREAM);
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE 0x0F6417D6L, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_KS_GUID(KSDATAFORMAT_SPECIFIER_NONE);

// ---------------------------------------------------------------------------------------
// Names and categories.
#define STATIC_KSNAME_Filter 0x9B365890L, 0x165F, 0x11D0, 0xA1, 0x95, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4
DEFINE_KS_GUID(KSNAME_Filter);
#define STATIC_KSCATEGORY_VIDEO 0x6994AD05L, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_KS_GUID(KSCATEGORY_VIDEO);
#define STATIC_KSCATEGORY_CAPTURE 0x65E8773DL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_KS_GUID(KSCATEGORY_CAPTURE);
#define STATIC_KSNODETYPE_DEV_SPECIFIC 0x941C7AC0L, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
DEFINE_KS_GUID(KSNODETYPE_DEV_SPECIFIC);
#define STATIC_KSMEMORY_TYPE_KERNEL_NONPAGED 0x4A6D5FC4L, 0x7895, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_KS_GUID(KSMEMORY_TYPE_KERNEL_NONPAGED);

// ---------------------------------------------------------------------------------------
// Requests. Property requests are METHOD_NEITHER: the property record is at
// Parameters.DeviceIoControl.Type3InputBuffer (InputBufferLength bytes), the data buffer at
// Irp->UserBuffer (OutputBufferLength bytes).
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
//
// Routing of IOCTL_KS_PROPERTY on a filter, in order:
//  1. A property record shorter than KSPROPERTY (or than KSP_NODE with
//     KSPROPERTY_TYPE_TOPOLOGY) or missing: STATUS_BUFFER_TOO_SMALL / STATUS_INVALID_PARAMETER.
//  2. The automation table: the filter descriptor's, or with KSPROPERTY_TYPE_TOPOLOGY the
//     table of node KSP_NODE.NodeId (a node id past the descriptor's nodes:
//     STATUS_INVALID_DEVICE_REQUEST). The set is found by GUID, then the item by id; a missing
//     table, set or item: STATUS_NOT_FOUND. KSPROPERTY_TYPE_SETSUPPORT alone answers
//     STATUS_SUCCESS when the set exists.
//  3. GET or SET (exactly one of them, optionally with TOPOLOGY; other request types are
//     STATUS_INVALID_PARAMETER): a direction without a handler is STATUS_NOT_FOUND; a
//     property record shorter than MinProperty is STATUS_BUFFER_TOO_SMALL; a data buffer
//     shorter than MinData is STATUS_BUFFER_TOO_SMALL, except a GET with a zero-length data
//     buffer, which is answered STATUS_BUFFER_OVERFLOW with Information = MinData (a size
//     query). Information is preset to MinData (GET) or 0 (SET) before the handler runs;
//     the handler gets (Irp, property record, data) — data is NULL when the data buffer is
//     empty — and its status completes the request. A GET copies back at most
//     OutputBufferLength bytes (Information, capped).
//  4. BASICSUPPORT: the item's SupportHandler when it has one; otherwise the class answers
//     from the item's Values: KSPROPERTY_DESCRIPTION followed, per members list, by its
//     KSPROPERTY_MEMBERSHEADER and members. A zero-length buffer gets STATUS_BUFFER_OVERFLOW
//     and the full size; a ULONG-sized buffer the AccessFlags only; a buffer of at least
//     KSPROPERTY_DESCRIPTION but short of the full size the description only; any other
//     short buffer STATUS_BUFFER_TOO_SMALL. An item without Values reports a description
//     with no type set and no members lists.

//  Property requests on a pin go the same way, with the pin's tables in place of the filter's
//  table: the class driver's own pin items first (KSPROPSETID_Connection STATE, below), then
//  the automation table of the pin's current descriptor (KSPIN.Descriptor, which KsEdit may
//  have replaced). With KSPROPERTY_TYPE_TOPOLOGY the nodes are the filter's. A filter request
//  likewise meets the class driver's filter items (KSPROPSETID_Pin DATAINTERSECTION) before
//  the filter descriptor's table. Filter and pin requests share the filter's control mutex.

// Stream requests (METHOD_NEITHER): Irp->UserBuffer holds one KSSTREAM_HEADER of Size bytes
// (extended headers included), OutputBufferLength = Size; the frame's buffer is at Data.
#ifndef FILE_READ_ACCESS
#define FILE_READ_ACCESS 0x0001
#endif
#define IOCTL_KS_READ_STREAM CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)

// The class driver's filter property set: the data intersection of a pin type. The property
// record is a KSP_PIN followed by a KSMULTIPLE_ITEM (Size counts itself and the ranges) and
// the caller's data ranges, each starting at a multiple of 8 bytes from the first. Each range,
// in order, goes with every pin range of equal MajorFormat, SubFormat and Specifier to the
// pin's IntersectHandler (Context: the KSFILTER; DataBufferSize 0 for a size query). The first
// answer other than STATUS_NO_MATCH is the request's, with Information = *DataSize for
// STATUS_SUCCESS and STATUS_BUFFER_OVERFLOW; none (or no handler): STATUS_NO_MATCH. A pin id
// past the filter's pins, or ranges that do not fit the record: STATUS_INVALID_PARAMETER.
#define STATIC_KSPROPSETID_Pin 0x8C134960L, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00
DEFINE_KS_GUID(KSPROPSETID_Pin);
#define KSPROPERTY_PIN_DATAINTERSECTION 4

// ---------------------------------------------------------------------------------------
// Allocator framing.
#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

typedef struct {
  union {
    ULONG OptionsFlags;
    ULONG RequirementsFlags;
  };
  POOL_TYPE PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

typedef struct {
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
} KS_FRAMING_RANGE, *PKS_FRAMING_RANGE;

typedef struct {
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
} KS_FRAMING_RANGE_WEIGHTED, *PKS_FRAMING_RANGE_WEIGHTED;

typedef struct {
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
} KS_COMPRESSION, *PKS_COMPRESSION;

typedef struct {
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  union {
    ULONG FileAlignment;
    LONG FramePitch;
  };
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
} KS_FRAMING_ITEM, *PKS_FRAMING_ITEM;
static_assert(sizeof(KS_FRAMING_ITEM) == 88);

typedef struct {
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
} KSALLOCATOR_FRAMING_EX, *PKSALLOCATOR_FRAMING_EX;
static_assert(sizeof(KSALLOCATOR_FRAMING_EX) == 112);

// ---------------------------------------------------------------------------------------
// Streams.
typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE, *PKSSTATE;
typedef enum { KSRESET_BEGIN = 0, KSRESET_END = 1 } KSRESET;

typedef struct {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
  LONGLONG Granularity;
  LONGLONG Error;
} KSRESOLUTION, *PKSRESOLUTION;

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

// One buffer of a stream; extended headers (KS_FRAME_INFO for video) follow it.
typedef struct {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;  // bytes of the buffer
  ULONG DataUsed;     // bytes filled
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56);

typedef struct {
  LARGE_INTEGER PhysicalAddress;
  ULONG ByteCount;
  ULONG Alignment;
} KSMAPPING, *PKSMAPPING;

typedef struct {
  union {
    PUCHAR Data;
    PKSMAPPING Mappings;
  };
  ULONG Count;      // bytes (or mappings) in the current frame
  ULONG Remaining;  // bytes (or mappings) left from Data on
} KSSTREAM_POINTER_OFFSET, *PKSSTREAM_POINTER_OFFSET;
static_assert(sizeof(KSSTREAM_POINTER_OFFSET) == 16);

typedef struct _KSPIN KSPIN, *PKSPIN;

typedef struct {
  PVOID Context;
  PKSPIN Pin;
  PKSSTREAM_HEADER StreamHeader;
  PKSSTREAM_POINTER_OFFSET Offset;  // OffsetIn or OffsetOut, by the pin's data flow
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
} KSSTREAM_POINTER, *PKSSTREAM_POINTER;

typedef enum { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED = 1 } KSSTREAM_POINTER_STATE;

typedef void (*PFNKSSTREAMPOINTER)(PKSSTREAM_POINTER StreamPointer);

// Processing gates: a gate is open while Count > 0; turning an input on or off may open or
// close the gate it feeds (NextTarget).
typedef struct _KSGATE {
  LONG Count;
  struct _KSGATE* NextTarget;
} KSGATE, *PKSGATE;

inline void KsGateTurnInputOn(PKSGATE AndGate) {
  while (AndGate && InterlockedIncrement(&AndGate->Count) == 1) AndGate = AndGate->NextTarget;
}
inline void KsGateTurnInputOff(PKSGATE AndGate) {
  while (AndGate && InterlockedDecrement(&AndGate->Count) == 0) AndGate = AndGate->NextTarget;
}

// The pin's reference clock as the class driver hands it out (a counted interface). It is the
// kernel's interrupt time (KeQueryInterruptTime): GetTime, GetPhysicalTime and both
// correlated times read it, and the correlated SystemTime is the same reading. Resolution:
// granularity 1 (100 ns), error 0. GetState is the pin's DeviceState (STOP once the pin is
// gone). QueryInterface answers STATUS_NOT_IMPLEMENTED.
struct IKsReferenceClock {
  virtual NTSTATUS QueryInterface(REFGUID InterfaceId, PVOID* Interface) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual LONGLONG GetTime() = 0;
  virtual LONGLONG GetPhysicalTime() = 0;
  virtual LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) = 0;
  virtual LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) = 0;
  virtual NTSTATUS GetResolution(PKSRESOLUTION Resolution) = 0;
  virtual NTSTATUS GetState(PKSSTATE State) = 0;
};
typedef IKsReferenceClock* PIKSREFERENCECLOCK;

// ---------------------------------------------------------------------------------------
// Object bags: items freed with their owner (device, filter factory, filter, pin).
typedef PVOID KSOBJECT_BAG;
typedef void (*PFNKSFREE)(PVOID Data);

// ---------------------------------------------------------------------------------------
// Pins.
typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;
typedef enum {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

#define KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING 0x00000001
#define KSPIN_FLAG_CRITICAL_PROCESSING 0x00000002
#define KSPIN_FLAG_HYPERCRITICAL_PROCESSING 0x00000004
#define KSPIN_FLAG_ASYNCHRONOUS_PROCESSING 0x00000008
#define KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING 0x00000010
#define KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL 0x00000020
#define KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING 0x00000040
#define KSPIN_FLAG_ENFORCE_FIFO 0x00000080
#define KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY 0x00010000

typedef struct {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

typedef struct {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE* ConstrainedDataRanges;
    };
  };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

struct _KSPIN {
  const struct KSPIN_DESCRIPTOR_EX* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  ULONG Id;  // the pin type: index into the filter's pin descriptors
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;
  KSRESET ResetState;
  KSSTATE ClientState;
};

// A pin is created with IRP_MJ_CREATE on the device, RelatedFileObject = the open filter, and
// the file name KSSTRING_Pin, a backslash, then the KSPIN_CONNECT record and the KSDATAFORMAT
// (FormatSize bytes) as raw bytes; FileName.Length counts them all.
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

typedef struct {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;  // NULL: the pin connects to its client, not to another pin
  KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
static_assert(sizeof(KSPIN_CONNECT) == 72);

// Pins as this class driver runs them:
// - Create: the connect record must be whole (a KSDATAFORMAT of at least its own size after
//   it), PinId a pin of the filter and PinToHandle NULL, else STATUS_INVALID_PARAMETER. A pin
//   type with InstancesPossible pins open on the filter: STATUS_INSUFFICIENT_RESOURCES. The
//   format must equal a data range of the pin in MajorFormat, SubFormat and Specifier, else
//   STATUS_NO_MATCH. Then the pin gets a private copy of the format (ConnectionFormat, a bag
//   item), SetDataFormat(Pin, NULL, NULL, range, NULL) runs for each range of the format's
//   type in turn until one answers other than STATUS_NO_MATCH, then Create; a failure
//   of either fails the create and frees the pin. Interface, Medium and Priority are taken as
//   given. StreamHeaderSize is 0: stream headers are as large as the client makes them.
// - State: KSPROPSETID_Connection STATE (get and set, a KSSTATE) is the class driver's. A set
//   walks STOP, ACQUIRE, PAUSE, RUN one step at a time, calling SetDeviceState(To, From) for
//   each step with the processing mutex held; DeviceState takes each step's To once its call
//   succeeded, and a failing step ends the walk with its status. Entering STOP flushes the
//   queue: every frame still queued or held by a clone goes back with STATUS_CANCELLED and
//   its header as it stands (clone cancel callbacks run first; clones left are deleted).
//   Reads (IOCTL_KS_READ_STREAM) on a stopped pin: STATUS_INVALID_DEVICE_STATE. Closing a pin
//   walks it down to STOP (each step's result ignored), flushes, then calls Close. Closing a
//   filter with pins open is a verifier report; its pins are then closed first.
// - Format changes: KSPROPSETID_Connection DATAFORMAT (set; a KSDATAFORMAT of FormatSize bytes)
//   is the class driver's too. A format that is not whole: STATUS_INVALID_PARAMETER; one that
//   matches no data range: STATUS_NO_MATCH. Otherwise SetDataFormat(Pin, OldFormat, NULL,
//   range, NULL) answers, range by range as at create, in any state; on success the new copy
//   replaces ConnectionFormat.
// - Processing runs on a worker thread of the driver at PASSIVE_LEVEL, whatever
//   KSPIN_FLAG_ASYNCHRONOUS_PROCESSING says: the pin's own from create to close, after which
//   it serves the next pin of any of the driver's devices (it ends when the driver unloads).
//   Close returns once the worker has left the pin: no Process call after it. The processing
//   mutex is held around the call (a KMUTEX: the process routine may take it again). Process
//   is called while the pin is in RUN (PAUSE or RUN without KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY),
//   its AND gate is open (Count > 0), a frame waits at the leading edge (unless
//   KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING) and it has a Process routine. STATUS_SUCCESS
//   calls it again while that holds; any other status waits for the next attempt.
// - Attempts: KsPinAttemptProcessing (either mode), entering a processing state, and a frame
//   arriving at an empty queue (every arrival with KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL)
//   — the last two not with KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING. An attempt a process
//   routine makes for its own pin is served 1 ms after the call returns (sooner when anything
//   else asks): a pin that polls so lets the clock and the machine move on.
// - The verifier reports a process routine that returns holding the processing mutex or with
//   the leading edge locked (the class driver then releases and unlocks it).
// - The AND gate starts open (Count 1, NextTarget NULL); state and data are not gate inputs.
//   Turning the gate on does not start processing: call KsPinAttemptProcessing.
// - Reset, Connect, Disconnect, Clock and Allocator are never called (no pin-to-pin
//   connections, no reset requests).
typedef NTSTATUS (*PFNKSPINIRP)(PKSPIN Pin, PIRP Irp);
typedef NTSTATUS (*PFNKSPIN)(PKSPIN Pin);
typedef void (*PFNKSPINVOID)(PKSPIN Pin);
typedef NTSTATUS (*PFNKSPINSETDEVICESTATE)(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState);
typedef NTSTATUS (*PFNKSPINSETDATAFORMAT)(PKSPIN Pin, PKSDATAFORMAT OldFormat, PKSMULTIPLE_ITEM OldAttributeList,
                                          const KSDATARANGE* DataRange, const KSATTRIBUTE_LIST* AttributeRange);
typedef NTSTATUS (*PFNKSINTERSECTHANDLEREX)(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                                            PKSDATARANGE MatchingDataRange, ULONG DataBufferSize, PVOID Data,
                                            PULONG DataSize);

typedef struct KSCLOCK_DISPATCH KSCLOCK_DISPATCH;          // pins here implement no clock
typedef struct KSALLOCATOR_DISPATCH KSALLOCATOR_DISPATCH;  // nor an allocator

typedef struct {
  PFNKSPINIRP Create;
  PFNKSPINIRP Close;
  PFNKSPIN Process;
  PFNKSPINVOID Reset;
  PFNKSPINSETDATAFORMAT SetDataFormat;
  PFNKSPINSETDEVICESTATE SetDeviceState;
  PFNKSPIN Connect;
  PFNKSPINVOID Disconnect;
  const KSCLOCK_DISPATCH* Clock;
  const KSALLOCATOR_DISPATCH* Allocator;
} KSPIN_DISPATCH, *PKSPIN_DISPATCH;

struct KSPIN_DESCRIPTOR_EX {
  const KSPIN_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR PinDescriptor;
  ULONG Flags;
  ULONG InstancesPossible;
  ULONG InstancesNecessary;
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
  PFNKSINTERSECTHANDLEREX IntersectHandler;
};
typedef KSPIN_DESCRIPTOR_EX* PKSPIN_DESCRIPTOR_EX;

// ---------------------------------------------------------------------------------------
// Nodes, filters, filter factories.
typedef struct {
  const KSAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
} KSNODE_DESCRIPTOR, *PKSNODE_DESCRIPTOR;
static_assert(sizeof(KSNODE_DESCRIPTOR) == 24);

typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct {
  GUID Manufacturer;
  GUID Product;
  GUID Component;
  GUID Name;
  ULONG Version;
  ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

typedef struct _KSFILTER KSFILTER, *PKSFILTER;
typedef NTSTATUS (*PFNKSFILTERIRP)(PKSFILTER Filter, PIRP Irp);
typedef NTSTATUS (*PFNKSFILTERPROCESS)(PKSFILTER Filter, struct KSPROCESSPIN_INDEXENTRY* ProcessPinsIndex);
typedef NTSTATUS (*PFNKSFILTERVOID)(PKSFILTER Filter);

typedef struct {
  PFNKSFILTERIRP Create;
  PFNKSFILTERIRP Close;
  PFNKSFILTERPROCESS Process;
  PFNKSFILTERVOID Reset;
} KSFILTER_DISPATCH, *PKSFILTER_DISPATCH;

#define KSFILTER_DESCRIPTOR_VERSION ((ULONG)-1)

typedef struct {
  const KSFILTER_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  ULONG Version;  // KSFILTER_DESCRIPTOR_VERSION
  ULONG Flags;
  const GUID* ReferenceGuid;
  ULONG PinDescriptorsCount;
  ULONG PinDescriptorSize;  // stride of PinDescriptors, at least sizeof(KSPIN_DESCRIPTOR_EX)
  const KSPIN_DESCRIPTOR_EX* PinDescriptors;
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG NodeDescriptorsCount;
  ULONG NodeDescriptorSize;  // stride of NodeDescriptors, at least sizeof(KSNODE_DESCRIPTOR)
  const KSNODE_DESCRIPTOR* NodeDescriptors;
  ULONG ConnectionsCount;
  const KSTOPOLOGY_CONNECTION* Connections;
  const KSCOMPONENTID* ComponentId;
} KSFILTER_DESCRIPTOR, *PKSFILTER_DESCRIPTOR;

struct _KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

typedef struct {
  const KSFILTER_DESCRIPTOR* FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
} KSFILTERFACTORY, *PKSFILTERFACTORY;

typedef void (*PFNKSFILTERFACTORYPOWER)(PKSFILTERFACTORY FilterFactory, DEVICE_POWER_STATE State);

#define KSCREATE_ITEM_SECURITYCHANGED 0x00000001
#define KSCREATE_ITEM_WILDCARD 0x00000002
#define KSCREATE_ITEM_NOPARAMETERS 0x00000004
#define KSCREATE_ITEM_FREEONSTOP 0x00000008  // the factory is deleted when the device stops

// ---------------------------------------------------------------------------------------
// Devices.
typedef struct _KSDEVICE KSDEVICE, *PKSDEVICE;

typedef NTSTATUS (*PFNKSDEVICECREATE)(PKSDEVICE Device);
typedef NTSTATUS (*PFNKSDEVICEPNPSTART)(PKSDEVICE Device, PIRP Irp, PCM_RESOURCE_LIST TranslatedResourceList,
                                        PCM_RESOURCE_LIST UntranslatedResourceList);
typedef NTSTATUS (*PFNKSDEVICE)(PKSDEVICE Device);
typedef NTSTATUS (*PFNKSDEVICEIRP)(PKSDEVICE Device, PIRP Irp);
typedef void (*PFNKSDEVICEIRPVOID)(PKSDEVICE Device, PIRP Irp);
typedef NTSTATUS (*PFNKSDEVICEQUERYCAPABILITIES)(PKSDEVICE Device, PIRP Irp, PDEVICE_CAPABILITIES Capabilities);
typedef NTSTATUS (*PFNKSDEVICEQUERYPOWER)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE DeviceTo,
                                          DEVICE_POWER_STATE DeviceFrom, SYSTEM_POWER_STATE SystemTo,
                                          SYSTEM_POWER_STATE SystemFrom, POWER_ACTION Action);
typedef void (*PFNKSDEVICESETPOWER)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From);

// Slots in the platform's order. A NULL slot means the class driver's default.
typedef struct {
  PFNKSDEVICECREATE Add;
  PFNKSDEVICEPNPSTART Start;
  PFNKSDEVICE PostStart;
  PFNKSDEVICEIRP QueryStop;
  PFNKSDEVICEIRPVOID CancelStop;
  PFNKSDEVICEIRPVOID Stop;
  PFNKSDEVICEIRP QueryRemove;
  PFNKSDEVICEIRPVOID CancelRemove;
  PFNKSDEVICEIRPVOID Remove;
  PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities;
  PFNKSDEVICEIRPVOID SurpriseRemoval;
  PFNKSDEVICEQUERYPOWER QueryPower;
  PFNKSDEVICESETPOWER SetPower;
  PFNKSDEVICEIRP QueryInterface;
} KSDEVICE_DISPATCH, *PKSDEVICE_DISPATCH;
static_assert(sizeof(KSDEVICE_DISPATCH) == 14 * sizeof(PVOID));

#define KSDEVICE_DESCRIPTOR_VERSION 0x100

typedef struct {
  const KSDEVICE_DISPATCH* Dispatch;
  ULONG FilterDescriptorsCount;  // must be 0: this class driver creates no factories at add
  const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
  ULONG Version;
  ULONG Flags;
} KSDEVICE_DESCRIPTOR, *PKSDEVICE_DESCRIPTOR;

struct _KSDEVICE {
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;  // the device the FDO is attached to
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};

// ---------------------------------------------------------------------------------------
// Class driver functions: driver and device.

// Installs the class driver's dispatch routines, AddDevice and DriverUnload in the driver
// object and keeps the device descriptor for the devices AddDevice creates.
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const KSDEVICE_DESCRIPTOR* Descriptor);
// The device mutex (a KMUTEX: the owning thread may take it again).
void KsAcquireDevice(PKSDEVICE Device);
void KsReleaseDevice(PKSDEVICE Device);
PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject);
// The device of any KS object (device, filter factory, filter, pin).
PKSDEVICE KsGetDevice(PVOID Object);

// Object bags. An item is in a bag at most once: adding it again succeeds and changes
// nothing. A NULL free callback frees the item with ExFreePool. Bag items are freed, in the
// reverse order of their addition, when the bag's owner goes.
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free);
// Removes the item; with Free it is freed through its callback. Returns 1 when the item was
// in the bag, 0 otherwise.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free);
// Makes *PointerToPointerToItem a bag item the caller may change: an item already in the bag
// is left as it is; otherwise a NewSize block of non-paged pool (tag Tag) receives the first
// OldSize bytes of the item (the rest zeroed), joins the bag, and replaces the pointer.
NTSTATUS _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointerToItem, ULONG NewSize, ULONG OldSize, ULONG Tag);
#define KsEdit(Object, PointerToPointer, Tag)                                                      \
  _KsEdit((Object)->Bag, (PVOID*)(PointerToPointer), sizeof(**(PointerToPointer)),                 \
          sizeof(**(PointerToPointer)), (Tag))

// Filter factories. The descriptor is kept (not copied) and must outlive the factory.
// RefString NULL: the reference string is the text of Descriptor->ReferenceGuid.
// A reference string already used by a factory of the device: STATUS_OBJECT_NAME_COLLISION;
// a descriptor that is inconsistent (version, counts without arrays, strides too small):
// STATUS_INVALID_PARAMETER. Filters are opened with IRP_MJ_CREATE on the FDO whose file
// name is the reference string (a leading backslash is optional; case-insensitive).
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor, PWSTR RefString,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG CreateItemFlags,
                               PFNKSFILTERFACTORYPOWER SleepCallback, PFNKSFILTERFACTORYPOWER WakeCallback,
                               PKSFILTERFACTORY* FilterFactory);

// The filter a request was sent to (for a pin request, the pin's filter); NULL otherwise.
PKSFILTER KsGetFilterFromIrp(PIRP Irp);
// The pin a request was sent to; NULL otherwise.
PKSPIN KsGetPinFromIrp(PIRP Irp);

// ---------------------------------------------------------------------------------------
// Class driver functions: pins and stream pointers. The leading edge walks the frames the
// client queued, oldest first; a frame goes back to the client (its request completes with
// STATUS_SUCCESS and the header as the minidriver left it — DataUsed included, never derived
// from the offsets) once the leading edge has left it and no clone refers to it.
// The leading edge's offsets (Offset: OffsetOut on an output pin) start at the frame's Data
// with Count = Remaining = FrameExtent; advancing past Remaining is a verifier report.
// KsPinGetReferenceClockInterface always succeeds unless pool runs out: the caller owns one
// reference.
void KsPinAcquireProcessingMutex(PKSPIN Pin);
void KsPinReleaseProcessingMutex(PKSPIN Pin);
void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous);
PKSGATE KsPinGetAndGate(PKSPIN Pin);
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface);
// NULL when no frame waits at the leading edge.
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State);
PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN Pin);
PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER StreamPointer);
// Leading edge only (a clone: STATUS_NOT_IMPLEMENTED): leaves the frame and moves to the
// next one, keeping the lock; with no next frame STATUS_DEVICE_NOT_READY, and the pointer is
// then unlocked and holds no frame.
NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer);
// Moves the offsets on; the frame is left when Eject is set or the pin's offset has no bytes
// Remaining. Eject is ignored for clones.
void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed,
                                            BOOLEAN Eject);
void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject);
// A clone refers to its source's frame with the same offsets and lock state; Context points
// at ContextSize zeroed bytes (NULL for 0). CancelCallback runs when the frame is flushed.
// A source without a frame: STATUS_DEVICE_NOT_READY.
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback, ULONG ContextSize,
                              PKSSTREAM_POINTER* CloneStreamPointer);
// Clones only (the leading edge: a verifier report).
void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer);
