// The whole web API, described once. Each group lists its members in slot order:
//   G(Group)                                  a nested group, in place
//   F(slot, Name, Result, variadic, (Params))  a function field; variadic 1 means the last
//                                             parameter (a list) takes the trailing arguments
// The field name is also the remote method name. Everything else (the stub record, its
// dynamic form, the name table, the walk order) is generated from these lists.
#pragma once

// clang-format off

#define TAVMIRA_API_AuthStub(G, F)                                                        \
  F(0, SignPPT, Result<std::string>, 0, (std::string, std::string, int64_t))              \
  F(1, RequestService, Result<Services>, 0, (std::string))                                \
  F(2, Register, Result<std::string>, 1, (Texts))                                         \
  F(3, Login, Result<std::shared_ptr<LoginReply>>, 1, (std::string, std::string, Texts))

// Slots go on from Login's 3, because NetStub opens with this group and follows AuthStub in the
// whole API. OpenTunnel gives back a text, while the other two give only success or failure: when
// such a field is set from a callable, any values that callable returns are dropped and just its
// error is passed on.
#define TAVMIRA_API_TunnelStub(G, F)                                                      \
  F(4, OpenTunnel, Result<std::string>, 0, (std::string, std::string, std::string, std::string)) \
  F(5, CloseTunnel, Status, 0, (std::string, std::string, std::string))                   \
  F(6, SetExtAddr, Status, 0, (std::string, std::string))

// UpdateAddrs is the variadic one here. A dynamic call with ("s", "a1", "a2") reaches the function
// as ("s", ["a1", "a2"]), while typed C++ code passes the Texts itself as the second argument. The
// TextMap of SetDomain is an ordinary argument and must arrive as one value, because that field is
// not variadic.
#define TAVMIRA_API_DNSStub(G, F)                                                         \
  F(7, SetDomain, Status, 0, (std::string, std::string, TextMap))                         \
  F(8, DelDomain, Status, 0, (std::string, std::string))                                  \
  F(9, ShowDomain, Result<Texts>, 0, (std::string))                                       \
  F(10, UpdateAddrs, Status, 1, (std::string, Texts))

// Reached through NetStub, then NodeStub, which is the path its entries carry. NodeStub names it
// before its own fields, so slots 11 to 13 come ahead of NLogin's 14. Invite mixes unsigned and
// signed 64-bit numbers, and the dynamic form takes its parameter types from this line, so
// changing one here changes what dynamic callers must pass.
#define TAVMIRA_API_AddNodeStub(G, F)                                                     \
  F(11, Invite, Result<std::string>, 0, (std::string, uint64_t, uint64_t, int64_t))       \
  F(12, Accept, Status, 0, (std::string, std::string))                                    \
  F(13, AddNode, Status, 0, (std::string, std::string, std::string))

// The nested group becomes a member with the same name as its type; the member macro writes the
// type fully qualified so that the two do not clash. AddNodeStub must be a complete type by then,
// which is why TAVMIRA_API_GROUPS lists it before NodeStub. A walk of this group gives Invite,
// Accept, AddNode, NLogin and NGetGift, an order the runner test checks.
#define TAVMIRA_API_NodeStub(G, F)                                                        \
  G(AddNodeStub)                                                                          \
  F(14, NLogin, Result<std::shared_ptr<NodeLoginReply>>, 0, (std::string))                \
  F(15, NGetGift, Result<std::string>, 0, (std::string))

// The nested groups take slots 4 to 15 and the group's own fields 16 to 18. The entry table is
// filled in walk order and never sorted by slot, so each G line has to stand where its slots fall;
// moving the F lines above them would break the slot order that StubEntries promises. The last
// parameter of Proxypost is a Value, so it can carry any kind of value, yet it is a single
// argument and not a variadic tail.
#define TAVMIRA_API_NetStub(G, F)                                                         \
  G(TunnelStub)                                                                           \
  G(DNSStub)                                                                              \
  G(NodeStub)                                                                             \
  F(16, Proxyget, Result<std::string>, 0, (std::string, std::string))                     \
  F(17, Proxypost, Result<std::string>, 0, (std::string, std::string, TextMap, Value))    \
  F(18, SendMail, Status, 0, (std::string, std::string, std::string, std::string, std::string))

// The parentheses around the parameters keep their commas inside one macro argument, and
// TAVMIRA_UNPAREN strips them when the std::function type is written. The result type has no such
// cover: one with a bare comma between template arguments would be split in two, so it needs an
// alias first.
#define TAVMIRA_API_AppStub(G, F)                                                         \
  F(19, UploadApp, Result<std::shared_ptr<App>>, 0, (std::string, std::string, std::string)) \
  F(20, UploadAppfile, Status, 0, (std::string, std::string, std::string, std::string))   \
  F(21, UninstallApp, Status, 0, (std::string, std::string))

// RunScript and RunByScriptID return a Value, so a script may answer with any kind of value, and
// both take their parameters as one TextMap. RemoveTask and StopTask are not here: they stand in
// TAVMIRA_API_WIRE_ONLY and have no slot, so InvokeByName answers that it can't find them.
#define TAVMIRA_API_TaskStub(G, F)                                                        \
  F(22, RunScript, Result<Value>, 0, (std::string, TextMap))                              \
  F(23, RegisterScript, Result<std::string>, 0, (std::string, std::string, std::shared_ptr<ScriptInfo>)) \
  F(24, RunByScriptID, Result<Value>, 0, (std::string, std::string, TextMap))             \
  F(25, TaskRunInBackground, Status, 0, (std::string, TaskSetting))

// Messages travel as shared pointers. If a callable behind these fields succeeds without returning
// a value, ReadMsg yields an empty list and PullMsg a null pointer, so a caller of PullMsg has to
// check the pointer even after success.
#define TAVMIRA_API_MsgStub(G, F)                                                         \
  F(26, SendMsg, Status, 0, (std::string, std::shared_ptr<Message>))                      \
  F(27, ReadMsg, Result<std::vector<std::shared_ptr<Message>>>, 0, (std::string))         \
  F(28, PullMsg, Result<std::shared_ptr<Message>>, 0, (std::string, int64_t))

// The largest group, 55 fields in slots 29 to 83. Its names are short and general, such as Get,
// Set and Scan, and lookup by name spans the whole API without regard to case, so no other group
// may use them again. In the variadic fields the list type decides what each trailing argument
// must be: a text for Hdel, any value for Lpush, an FVPair for Hmset, a ScorePair for Zadd. Hdel
// with ("s", "k", "f1", "f2") arrives as ("s", "k", ["f1", "f2"]). Srem is not variadic and takes
// exactly one text after the key, unlike Sadd.
#define TAVMIRA_API_MDbStub(G, F)                                                         \
  F(29, Begin, Status, 0, (std::string, int64_t))                                         \
  F(30, Commit, Status, 0, (std::string))                                                 \
  F(31, Rollback, Status, 0, (std::string))                                               \
  F(32, Set, Status, 0, (std::string, std::string, Value))                                \
  F(33, Get, Result<Value>, 0, (std::string, std::string))                                \
  F(34, Del, Result<int64_t>, 1, (std::string, Texts))                                    \
  F(35, Incr, Result<int64_t>, 0, (std::string, std::string))                             \
  F(36, IncrBy, Result<int64_t>, 0, (std::string, std::string, int64_t))                  \
  F(37, Strlen, Result<int64_t>, 0, (std::string, std::string))                           \
  F(38, Hmclear, Result<int64_t>, 1, (std::string, Texts))                                \
  F(39, Hdel, Result<int64_t>, 1, (std::string, std::string, Texts))                      \
  F(40, Hlen, Result<int64_t>, 0, (std::string, std::string))                             \
  F(41, Hset, Result<int64_t>, 0, (std::string, std::string, std::string, Value))         \
  F(42, Hget, Result<Value>, 0, (std::string, std::string, std::string))                  \
  F(43, Hmget, Result<std::vector<Value>>, 1, (std::string, std::string, Texts))          \
  F(44, Hmset, Status, 1, (std::string, std::string, std::vector<FVPair>))                \
  F(45, Hgetall, Result<std::vector<FVPair>>, 0, (std::string, std::string))              \
  F(46, Hkeys, Result<Texts>, 0, (std::string, std::string))                              \
  F(47, Hscan, Result<std::vector<FVPair>>, 0, (std::string, std::string, std::string, std::string, int64_t, bool)) \
  F(48, Hrevscan, Result<std::vector<FVPair>>, 0, (std::string, std::string, std::string, std::string, int64_t, bool)) \
  F(49, HincrBy, Result<int64_t>, 0, (std::string, std::string, std::string, int64_t))    \
  F(50, Lpush, Result<int64_t>, 1, (std::string, std::string, std::vector<Value>))        \
  F(51, Lpop, Result<Value>, 0, (std::string, std::string))                               \
  F(52, Rpush, Result<int64_t>, 1, (std::string, std::string, std::vector<Value>))        \
  F(53, Rpop, Result<Value>, 0, (std::string, std::string))                               \
  F(54, Lrange, Result<std::vector<Value>>, 0, (std::string, std::string, int32_t, int32_t)) \
  F(55, Lclear, Result<int64_t>, 0, (std::string, std::string))                           \
  F(56, Lmclear, Result<int64_t>, 1, (std::string, Texts))                                \
  F(57, Lindex, Result<Value>, 0, (std::string, std::string, int32_t))                    \
  F(58, Llen, Result<int64_t>, 0, (std::string, std::string))                             \
  F(59, Lset, Status, 0, (std::string, std::string, int32_t, Value))                      \
  F(60, Zadd, Result<int64_t>, 1, (std::string, std::string, std::vector<ScorePair>))     \
  F(61, Zcard, Result<int64_t>, 0, (std::string, std::string))                            \
  F(62, Zcount, Result<int64_t>, 0, (std::string, std::string, int64_t, int64_t))         \
  F(63, Zrem, Result<int64_t>, 1, (std::string, std::string, Texts))                      \
  F(64, Zscore, Result<int64_t>, 0, (std::string, std::string, std::string))              \
  F(65, Zrank, Result<int64_t>, 0, (std::string, std::string, std::string))               \
  F(66, Zrange, Result<std::vector<ScorePair>>, 0, (std::string, std::string, int64_t, int64_t)) \
  F(67, Zrangebyscore, Result<std::vector<ScorePair>>, 0, (std::string, std::string, int64_t, int64_t, int64_t, int64_t)) \
  F(68, Zremrangebyscore, Result<int64_t>, 0, (std::string, std::string, int64_t, int64_t)) \
  F(69, Zrevrange, Result<std::vector<ScorePair>>, 0, (std::string, std::string, int64_t, int64_t)) \
  F(70, Zrevrangebyscore, Result<std::vector<ScorePair>>, 0, (std::string, std::string, int64_t, int64_t, int64_t, int64_t)) \
  F(71, Zmclear, Result<int64_t>, 1, (std::string, Texts))                                \
  F(72, Zclear, Result<int64_t>, 0, (std::string, std::string))                           \
  F(73, ZincrBy, Result<int64_t>, 0, (std::string, std::string, int64_t, std::string))    \
  F(74, Sadd, Result<int64_t>, 1, (std::string, std::string, Texts))                      \
  F(75, Scard, Result<int64_t>, 0, (std::string, std::string))                            \
  F(76, Sclear, Result<int64_t>, 0, (std::string, std::string))                           \
  F(77, Sdiff, Result<Texts>, 1, (std::string, Texts))                                    \
  F(78, Sinter, Result<Texts>, 1, (std::string, Texts))                                   \
  F(79, Smclear, Result<int64_t>, 1, (std::string, Texts))                                \
  F(80, Smembers, Result<Texts>, 0, (std::string, std::string))                           \
  F(81, Srem, Result<int64_t>, 0, (std::string, std::string, std::string))                \
  F(82, Sunion, Result<Texts>, 1, (std::string, Texts))                                   \
  F(83, Scan, Result<Texts>, 0, (std::string, std::string, std::string, int64_t, bool, uint8_t))

// Slots 84 to 103. MFAddRef and MFDelRef gather from the third argument on: ("s", "m", "r1", "r2")
// arrives as ("s", "m", ["r1", "r2"]). MFStat returns a FileInfo, a record type with methods
// registered in stub.cpp, so a function walk over such a record value also gives those methods.
// MFIsExist keeps a failed call apart from the answer false, because its result holds either an
// error or a bool.
#define TAVMIRA_API_MFileStub(G, F)                                                       \
  F(84, MFOpenByPath, Result<std::string>, 0, (std::string, std::string, std::string, int64_t)) \
  F(85, MFOpenMacFile, Result<std::string>, 0, (std::string, std::string, std::string))   \
  F(86, MFOpenTempFile, Result<std::string>, 0, (std::string))                            \
  F(87, MFClose, Status, 0, (std::string))                                                \
  F(88, MFFind, Result<std::shared_ptr<FindResult>>, 0, (std::string, std::string, std::string)) \
  F(89, MFTruncate, Status, 0, (std::string, int64_t))                                    \
  F(90, MFSetObject, Status, 0, (std::string, Value))                                     \
  F(91, MFGetObject, Result<Value>, 0, (std::string))                                     \
  F(92, MFSetData, Result<int64_t>, 0, (std::string, Bytes, int64_t))                     \
  F(93, MFGetData, Result<Bytes>, 0, (std::string, int64_t, int64_t))                     \
  F(94, MFCopy, Status, 0, (std::string, std::string, std::string, std::string))          \
  F(95, MFGetSize, Result<int64_t>, 0, (std::string))                                     \
  F(96, MFStat, Result<std::shared_ptr<FileInfo>>, 0, (std::string))                      \
  F(97, MFIsExist, Result<bool>, 0, (std::string, std::string))                           \
  F(98, MFReaddir, Result<std::vector<std::shared_ptr<FileInfo>>>, 0, (std::string, int64_t)) \
  F(99, MFAddRef, Result<int64_t>, 1, (std::string, std::string, Texts))                  \
  F(100, MFDelRef, Result<int64_t>, 1, (std::string, std::string, Texts))                 \
  F(101, MFGetRef, Result<RefCounts>, 0, (std::string, std::string))                      \
  F(102, MFTemp2MacFile, Result<std::string>, 0, (std::string, std::string))              \
  F(103, MFGetMimeType, Result<std::string>, 0, (std::string))

// The field MFOSFSMkDir is published as MFOSFSMkdir, through a line in TAVMIRA_API_WIRE_NAMES that
// repeats the field name, so renaming the field means changing that line too. Inside the node both
// spellings find it, since FindStubEntry ignores case; the entry itself keeps the capital D.
#define TAVMIRA_API_OSFileStub(G, F)                                                      \
  F(104, MFOSFSMkDir, Status, 0, (std::string, std::string, std::string, uint32_t))       \
  F(105, MFOSFSRemoveAll, Status, 0, (std::string, std::string, std::string))             \
  F(106, MFOSFSStat, Result<std::shared_ptr<FileInfo>>, 0, (std::string, std::string, std::string)) \
  F(107, MFOSFSRename, Status, 0, (std::string, std::string, std::string, std::string, std::string))

// The three nested groups cover slots 29 to 107 and the group's own fields 108 to 115. That makes
// 55 + 20 + 4 + 8 = 87 functions, the number the runner test expects from the module "mimei", so
// adding a field anywhere below this group changes that test. Of its own fields just MMDelVers is
// variadic: ("s", "m", "v1", "v2") arrives as ("s", "m", ["v1", "v2"]).
#define TAVMIRA_API_MiMeiStub(G, F)                                                       \
  G(MDbStub)                                                                              \
  G(MFileStub)                                                                            \
  G(OSFileStub)                                                                           \
  F(108, MMCreate, Result<std::string>, 0, (std::string, std::string, std::string, std::string, uint8_t, uint64_t)) \
  F(109, MMOpen, Result<std::string>, 0, (std::string, std::string, std::string))         \
  F(110, MMSetRight, Status, 0, (std::string, std::string, std::string, uint64_t))        \
  F(111, MMBackup, Result<std::string>, 0, (std::string, std::string, std::string))       \
  F(112, MMRestore, Status, 0, (std::string, std::string, std::string))                   \
  F(113, MMVersion, Result<std::string>, 0, (std::string, std::string, std::string, std::string)) \
  F(114, MMDelVers, Result<int64_t>, 1, (std::string, std::string, Texts))                \
  F(115, MMRelease, Result<std::string>, 0, (std::string, std::string, std::string))

// All but GetVarByContext are variadic, with two fixed texts in front. GetVar called with just
// those two is passed on without a gathered list, because there is no third argument to start one.
// The stub's method GetVarObj is built on GetGobVar and decodes its Bytes, so a change to this
// signature or to the form of its result affects that method as well. GetVarObj is not a field: it
// has no slot, and a walk gives it after slot 144.
#define TAVMIRA_API_VarActStub(G, F)                                                      \
  F(116, GetVar, Result<Value>, 1, (std::string, std::string, Texts))                     \
  F(117, GetVarByContext, Result<Value>, 0, (std::string, std::string, TextMap))          \
  F(118, Act, Status, 1, (std::string, std::string, Texts))                               \
  F(119, GetGobVar, Result<Bytes>, 1, (std::string, std::string, Texts))

// Slots 120 to 129, none variadic, so dynamic arguments pass through one for one. UGJoin and the
// four fields that add or remove managers and members share one signature, so the compiler won't
// notice if two of their names are swapped; only the name and slot on each line tell them apart.
#define TAVMIRA_API_UserGroupStub(G, F)                                                   \
  F(120, UGCreate, Result<std::shared_ptr<UserGroup>>, 0, (std::string, std::string))     \
  F(121, UGDestroy, Status, 0, (std::string, std::string))                                \
  F(122, UGVerifyCode, Result<std::string>, 0, (std::string, std::string, int64_t))       \
  F(123, UGJoin, Status, 0, (std::string, std::string, std::string))                      \
  F(124, UGAddManager, Status, 0, (std::string, std::string, std::string))                \
  F(125, UGDelManager, Status, 0, (std::string, std::string, std::string))                \
  F(126, UGAddMember, Status, 0, (std::string, std::string, std::string))                 \
  F(127, UGDelMember, Status, 0, (std::string, std::string, std::string))                 \
  F(128, UGSetInfo, Status, 0, (std::string, std::string, std::string, std::string))      \
  F(129, UGGetInfo, Result<std::string>, 0, (std::string, std::string, std::string))

// Both fields take the same five parameters. CheckRight answers through a Result<bool>, so a
// caller must test for an error before reading the bool: a failed check is not the same as the
// answer false. A callable that succeeds without a value is read as false.
#define TAVMIRA_API_DataRightStub(G, F)                                                   \
  F(130, Grant, Status, 0, (std::string, std::string, std::string, std::string, uint64_t)) \
  F(131, CheckRight, Result<bool>, 0, (std::string, std::string, std::string, std::string, uint64_t))

// SystemStub opens with this group, so its slots 132 to 134 come before Exit. NodeLogin has an
// empty wire name and is therefore not published, but it is still a field: it keeps slot 133,
// counts towards kStubFuncs, and InvokeByName finds it. Taking it out would leave a gap in the
// slots and break the count of 145.
#define TAVMIRA_API_OldAuthStub(G, F)                                                     \
  F(132, Logout, Status, 0, (std::string, std::string))                                   \
  F(133, NodeLogin, Result<std::string>, 0, (std::shared_ptr<PPTData>, Bytes))            \
  F(134, SetUserInfo, Status, 1, (std::string, Texts))

// SystemStub holds this group after its own fields, so the slots start at 139, although
// TAVMIRA_API_GROUPS names the group before SystemStub. ReadDFileDir returns its FileInfo records
// by value, where MFReaddir returns shared pointers. MkDiskDir has slot 144, the last one, which
// is kStubFuncs - 1; a new field that leaves the existing slots alone can only follow it.
#define TAVMIRA_API_FileSystemStub(G, F)                                                  \
  F(139, GetDiskName, Result<Texts>, 0, (std::string))                                    \
  F(140, ReadDFileDir, Result<std::vector<FileInfo>>, 0, (std::string, std::string))      \
  F(141, SetDFileData, Result<int64_t>, 0, (std::string, std::string, int64_t, Bytes))    \
  F(142, GetDFileData, Result<Bytes>, 0, (std::string, std::string, int64_t, uint64_t))   \
  F(143, DeleteDFile, Status, 0, (std::string, std::string))                              \
  F(144, MkDiskDir, Status, 0, (std::string, std::string))

// The only group with nested groups on both sides of its own fields: 132 to 134 from OldAuthStub,
// then 135 to 138, then 139 to 144 from FileSystemStub. The place of the second G line matters,
// because the walk takes members in the order written here.
#define TAVMIRA_API_SystemStub(G, F)                                                      \
  G(OldAuthStub)                                                                          \
  F(135, Exit, Status, 0, (std::string))                                                  \
  F(136, Restart, Status, 0, (std::string))                                               \
  F(137, Removeuser, Status, 0, (std::string, std::string))                               \
  F(138, Test, Status, 0, (std::string, std::string))                                     \
  G(FileSystemStub)

// The root has no fields of its own, so every function has at least one group in its path. It is
// not in TAVMIRA_API_GROUPS, since stub.h and stub.cpp expand it separately after the other
// groups. A new group needs a G line in its holder and an X entry ahead of that holder; a new
// field needs the next slot and a higher kStubFuncs, which is written by hand. The name table, the
// conversions and FillStub then follow from the lists.
#define TAVMIRA_API_WebApiStub(G, F)                                                      \
  G(AuthStub)                                                                             \
  G(NetStub)                                                                              \
  G(AppStub)                                                                              \
  G(TaskStub)                                                                             \
  G(MsgStub)                                                                              \
  G(MiMeiStub)                                                                            \
  G(VarActStub)                                                                           \
  G(UserGroupStub)                                                                        \
  G(DataRightStub)                                                                        \
  G(SystemStub)

// Groups in an order where each comes after the groups it holds.
#define TAVMIRA_API_GROUPS(X)                                                             \
  X(AuthStub) X(TunnelStub) X(DNSStub) X(AddNodeStub) X(NodeStub) X(NetStub) X(AppStub)   \
  X(TaskStub) X(MsgStub) X(MDbStub) X(MFileStub) X(OSFileStub) X(MiMeiStub) X(VarActStub) \
  X(UserGroupStub) X(DataRightStub) X(OldAuthStub) X(FileSystemStub) X(SystemStub)

// How the node's web service publishes these lists: every field under its own name in slot
// order, but for the fields named here, then the operations of TAVMIRA_API_WIRE_ONLY.
//   N(Name, WireName)  the field goes by WireName; an empty WireName keeps it off the wire
#define TAVMIRA_API_WIRE_NAMES(N)                                                         \
  N(MFOSFSMkDir, MFOSFSMkdir) /* remote callers have always spelt it with a small d */    \
  N(NodeLogin, )              /* superseded by NLogin: served neither remotely nor here */

// Operations published after the fields that have no field in the stub, in this order:
//   W(Name, Result, variadic, (Params))  as F, without a slot
#define TAVMIRA_API_WIRE_ONLY(W)                                                          \
  W(Run, Result<Value>, 1, (std::string, std::string, Texts)) /* an app's entry by id */  \
  W(RemoveTask, Status, 0, (std::string, std::string)) /* drops a background task */      \
  W(StopTask, Status, 0, (std::string, std::string))   /* the same as RemoveTask */       \
  W(UpdateData, Status, 0, (std::string, Bytes))       /* takes the data, logs its size */ \
  W(Sismember, Result<int64_t>, 0, (std::string, std::string, std::string)) /* set data command */

// clang-format on
