// The program-wide set of named errors.
//
// Every fallible call in the system returns one of these names (through
// Result<T> or Status). The names are external vocabulary: they become a C
// handle's last-error text, the "message" of a server reply, a member's
// failure name and the text of log lines, so a name, once shipped, never
// changes. Their numeric values never leave the process and may be reordered.
//
// This header lives in the base library, below the consensus library and
// every other layer, so that all of them share the one set.
#pragma once

#include <cstdint>

namespace quend {

// clang-format off
#define QUEND_ERRORS(X) \
    X(AccessDenied) \
    X(Ambiguous) \
    X(AuthenticationFailed) \
    X(BadFileDescriptor) \
    X(BadParam) \
    X(BallotExhausted) \
    X(CampaignDisabled) \
    X(CampaignerRequired) \
    X(Canceled) \
    X(CaptureContractViolated) \
    X(CaptureLost) \
    X(CertificateIssueFailed) \
    X(ChainMismatch) \
    X(Closed) \
    X(ClusterTransactionUnsupported) \
    X(CommitIncomplete) \
    X(ConfigurationIdExhausted) \
    X(ConfigurationIdRegression) \
    X(ConfigurationMismatch) \
    X(ConflictingCommit) \
    X(ConflictingValue) \
    X(ConnectionAborted) \
    X(ConnectionLimit) \
    X(ConnectionRefused) \
    X(CorruptIdentity) \
    X(CorruptJoinDescriptor) \
    X(CorruptJournal) \
    X(CorruptManifest) \
    X(CorruptPendingOperation) \
    X(CorruptRegistry) \
    X(CorruptRegistryPointer) \
    X(CorruptSegment) \
    X(CorruptStopSign) \
    X(CorruptTrimRecord) \
    X(CrossDevice) \
    X(DatabaseMismatch) \
    X(DevPskNeedsLoopback) \
    X(InsecureTcpNeedsLoopback) \
    X(DevPskNeedsSecret) \
    X(DevPskWithInsecureTcp) \
    X(DevPskWithTls) \
    X(DevPskWithUnixSocket) \
    X(DirectoryNotEmpty) \
    X(DirectorySyncFailed) \
    X(DuplicateEndpoint) \
    X(DuplicateNodeId) \
    X(DuplicateSeed) \
    X(EmptyBatch) \
    X(EmptyMembership) \
    X(EmptyTransaction) \
    X(EndOfStream) \
    X(EndpointInUse) \
    X(ExpectationFailed) \
    X(FenceRegression) \
    X(FileNotFound) \
    X(FileTooBig) \
    X(FrameTooLarge) \
    X(GlobalSlotExhausted) \
    X(HistoryMismatch) \
    X(InputOutput) \
    X(Interrupted) \
    X(InvalidCandidateCount) \
    X(InvalidCertificateRequest) \
    X(InvalidConfigurationId) \
    X(InvalidEmbedding) \
    X(InvalidEndpoint) \
    X(InvalidEntryTag) \
    X(InvalidFrame) \
    X(InvalidIdentifier) \
    X(InvalidK) \
    X(InvalidMemberCount) \
    X(InvalidMetadata) \
    X(InvalidNodeId) \
    X(InvalidOperationRing) \
    X(InvalidPayloadMagic) \
    X(InvalidPayloadShape) \
    X(InvalidPeer) \
    X(InvalidPolicy) \
    X(InvalidPromise) \
    X(InvalidResponse) \
    X(InvalidRevocationFile) \
    X(InvalidSecretProvider) \
    X(InvalidSlot) \
    X(InvalidStopSign) \
    X(InvalidTag) \
    X(InvalidToken) \
    X(InvalidUtf8) \
    X(InvalidValueType) \
    X(InvalidVoterCount) \
    X(InvalidVoterSet) \
    X(InvalidWeight) \
    X(InvalidWriteTag) \
    X(IsADirectory) \
    X(JoinDescriptorRequired) \
    X(JoinRequiresDataVoter) \
    X(LeaderCatchingUp) \
    X(LeaderNotReady) \
    X(LearnerIsVoter) \
    X(LearnerMessageForbidden) \
    X(LocalNodeFailed) \
    X(LocalNodeStopped) \
    X(LogSealed) \
    X(MalformedJson) \
    X(MetaMissing) \
    X(MissingEmbedding) \
    X(MissingNoop) \
    X(MissingProposedValue) \
    X(MissingText) \
    X(MoreStatements) \
    X(NameTooLong) \
    X(NetworkUnreachable) \
    X(NoDatabaseImage) \
    X(NoDecidedRegistry) \
    X(NoEndpoints) \
    X(NoLeaderReachable) \
    X(NoPendingWrite) \
    X(NoRetriever) \
    X(NoSeeds) \
    X(NoSpaceLeft) \
    X(NoStopSign) \
    X(NoTransaction) \
    X(NodeIdExhausted) \
    X(NodeIdMismatch) \
    X(NodeIdNotFresh) \
    X(NodeLocked) \
    X(NodeRoleMismatch) \
    X(NonCanonicalPadding) \
    X(NonCommitTail) \
    X(NonFiniteReal) \
    X(NonIntersectingQuorums) \
    X(NotADirectory) \
    X(NotLeader) \
    X(NotLearner) \
    X(NotMember) \
    X(NotVoter) \
    X(NullValueBytes) \
    X(NullValues) \
    X(OpTimeout) \
    X(OpTimeoutQueued) \
    X(OperationAlreadyComplete) \
    X(OperationAlreadyProposed) \
    X(OperationConflict) \
    X(OperationHistoryExpired) \
    X(OperationIdExhausted) \
    X(OperationPending) \
    X(OutOfMemory) \
    X(ParameterCountMismatch) \
    X(PathAlreadyExists) \
    X(PayloadCorrupt) \
    X(PayloadDescriptorMismatch) \
    X(PayloadHashMismatch) \
    X(PayloadMissing) \
    X(PermissionChangeFailed) \
    X(PlatformError) \
    X(PromiseRegression) \
    X(QueryResultTooLarge) \
    X(QueryRowLimit) \
    X(ReadFailed) \
    X(ReadFenceLeadershipChanged) \
    X(ReadFenceTimeout) \
    X(ReadOnlyFileSystem) \
    X(RecoveryRetentionExceeded) \
    X(RegistryDigestMismatch) \
    X(RegistryMismatch) \
    X(RemoteOperationFailed) \
    X(ReplayDetected) \
    X(RequestTooLarge) \
    X(ResultExpired) \
    X(RetiredByReconfiguration) \
    X(RoleCannotRead) \
    X(RoleCannotWrite) \
    X(RoleHasNoLocalStore) \
    X(RoleMembershipMismatch) \
    X(SearchFeatureTooNew) \
    X(SecretTooShort) \
    X(SequenceGap) \
    X(ServerRejected) \
    X(ServerStartupFailed) \
    X(ServerStartupTimeout) \
    X(ShuttingDown) \
    X(SocketPathExists) \
    X(SqliteBusy) \
    X(SqliteError) \
    X(SqliteInterrupted) \
    X(SqliteMisuse) \
    X(StaleConfiguration) \
    X(StaleTransfer) \
    X(StateMismatch) \
    X(StateUnavailable) \
    X(StatementTooLong) \
    X(StopNotApplied) \
    X(StorageFailed) \
    X(StreamTooLong) \
    X(SyntaxError) \
    X(SystemResources) \
    X(TcpNeedsTls) \
    X(Timeout) \
    X(TlsCredentials) \
    X(TlsHandshakeFailed) \
    X(TlsInit) \
    X(TlsPeerUnverified) \
    X(TlsWithUnixSocket) \
    X(TokenExpired) \
    X(TokenIdentityMismatch) \
    X(TokenUsed) \
    X(TooFewVoters) \
    X(TooManyMembers) \
    X(TooManyOpenFiles) \
    X(TooManySeeds) \
    X(TooManySegments) \
    X(TooManyStatements) \
    X(TooManyValues) \
    X(TornWal) \
    X(TransactionFinished) \
    X(TransactionInputTooLarge) \
    X(TransactionOpen) \
    X(TransactionTooLarge) \
    X(TransferDigestMismatch) \
    X(TrimRegression) \
    X(TruncatedPayload) \
    X(TruncatedRecord) \
    X(TypedV1Unsupported) \
    X(Unavailable) \
    X(Unexpected) \
    X(UnixSeedNotAlone) \
    X(UnixSocketGateway) \
    X(UnixSocketNeedsSingleMember) \
    X(UnknownNodeRole) \
    X(UnknownSession) \
    X(UnknownVoter) \
    X(UnsafePrivateFile) \
    X(UnsupportedDurabilityPlatform) \
    X(UnsupportedIdentityVersion) \
    X(UnsupportedLegacyFormat) \
    X(UnsupportedManifestVersion) \
    X(UnsupportedPayloadVersion) \
    X(UnsupportedSegmentVersion) \
    X(UnsupportedTrimVersion) \
    X(ValueTooLarge) \
    X(VotersRequired) \
    X(WeakCertificateKey) \
    X(WeakRequestDigest) \
    X(WindowFull) \
    X(WindowOverrun) \
    X(WouldBlock) \
    X(WriteFailed) \
    X(WriteInFlight) \
    X(WriteInReadQuery) \
    X(WritePending) \
    X(WriteQueueTimeout) \
    X(WriteUnresolved) \
    X(WrongRecipient)

// clang-format on

enum class Error : std::uint16_t {
// Each listed name becomes an enumerator in list order, so AccessDenied is 0, Ambiguous is 1, and
// so on. Inserting a name shifts the value of every name after it.
#define QUEND_ERROR_ENUM(name) name,
    // Error{} is the first name, AccessDenied, which Result<void> stores on success. The same list
    // drives errorName's switch, so adding a name gives both an enumerator and its text. The
    // uint16_t base leaves room for 65536 names.
    QUEND_ERRORS(QUEND_ERROR_ENUM)
#undef QUEND_ERROR_ENUM
};

// The error's name as text, exactly as spelled in the enum ("TruncatedRecord").
const char* errorName(Error e);

} // namespace quend
