// Request and response structures of the services this stack speaks (Part 4), with their binary
// encoding ids (Part 6 A.3), and the structures they carry.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/ua/encoding.h"
#include "opcua/ua/types.h"

namespace corvane::opcua::ua {

// OPC UA binary writes enumerations as Int32, hence the int32_t base. The numbers themselves go on
// the wire, so reordering or renumbering enumerators breaks interoperability. Zero is deliberately
// unusable here, unlike in the enums where it names a real choice.
enum class MessageSecurityMode : int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class SecurityTokenRequestType : int32_t { Issue = 0, Renew = 1 };
enum class ApplicationType : int32_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class UserTokenType : int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class TimestampsToReturn : int32_t { Source = 0, Server = 1, Both = 2, Neither = 3, Invalid = 4 };
enum class BrowseDirection : int32_t { Forward = 0, Inverse = 1, Both = 2, Invalid = 3 };
enum class MonitoringMode : int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
// Bit flags, so values combine by addition: BrowseName and DisplayName give 8 + 16 = 24, and All
// is 1 + 2 + 4 + 8 + 16 + 32 = 63. A scoped enum has no built-in | operator, so callers cast to
// uint32_t.
enum class BrowseResultMask : uint32_t {
  None = 0, ReferenceTypeId = 1, IsForward = 2, NodeClass = 4, BrowseName = 8, DisplayName = 16,
  TypeDefinition = 32, All = 63,
};

// Leads every request body below. OPC UA binary carries no field names or tags, so the order in
// UA_FIELDS is part of the protocol: swapping two entries shifts everything after them for the
// peer.
struct RequestHeader {
  // Takes the authentication_token from CreateSessionResponse, not its session_id. It stays null
  // for calls made before a session exists, such as GetEndpoints.
  NodeId authentication_token;
  DateTime timestamp;
  // The server echoes this in ResponseHeader, which lets a client pair answers with outstanding
  // calls.
  uint32_t request_handle = 0;
  // Bit mask choosing which diagnostics the server should return; 0 asks for none.
  uint32_t return_diagnostics = 0;
  std::string audit_entry_id;
  // Milliseconds the client is prepared to wait; 0 means no timeout.
  uint32_t timeout_hint = 0;
  ExtensionObject additional_header;
  UA_FIELDS(authentication_token, timestamp, request_handle, return_diagnostics, audit_entry_id, timeout_hint,
            additional_header)
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t request_handle = 0;
  // Outcome of the call as a whole. A good value here does not mean that the items succeeded:
  // services working on lists report those separately in their results.
  StatusCode service_result;
  DiagnosticInfo service_diagnostics;
  // DiagnosticInfo refers to its texts by index into this table, so the entries must keep their
  // order.
  std::vector<std::string> string_table;
  ExtensionObject additional_header;
  UA_FIELDS(timestamp, request_handle, service_result, service_diagnostics, string_table, additional_header)
};

struct ServiceFault {
  // Id of the type's binary encoding node in namespace 0, not of the data type itself. It precedes
  // the body and tells the reader which structure follows. Structures without such a constant are
  // embedded directly in others here and need no id on the wire. A fault can arrive instead of any
  // expected response, so check the id before decoding.
  static constexpr uint32_t kBinaryId = 397;
  ResponseHeader response_header;
  UA_FIELDS(response_header)
};

// --- secure channel
struct ChannelSecurityToken {
  // Renewal keeps channel_id and changes token_id, so the pair identifies which keys protect a
  // message.
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  DateTime created_at;
  // May differ from the lifetime the client requested, so renewal has to be timed from this value.
  uint32_t revised_lifetime = 0;  // ms
  UA_FIELDS(channel_id, token_id, created_at, revised_lifetime)
};

struct OpenSecureChannelRequest {
  static constexpr uint32_t kBinaryId = 446;
  RequestHeader request_header;
  uint32_t client_protocol_version = 0;
  // Issue opens a new channel, while Renew replaces the token of the one that carries the request.
  SecurityTokenRequestType request_type = SecurityTokenRequestType::Issue;
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  // Combined with server_nonce to derive the symmetric keys when the mode is Sign or
  // SignAndEncrypt. Each renewal needs fresh nonces, otherwise the new token would bring no new
  // keys.
  ByteString client_nonce;
  // In milliseconds. The default of 0 is no useful lifetime, so the caller has to set it.
  uint32_t requested_lifetime = 0;
  UA_FIELDS(request_header, client_protocol_version, request_type, security_mode, client_nonce, requested_lifetime)
};

struct OpenSecureChannelResponse {
  static constexpr uint32_t kBinaryId = 449;
  ResponseHeader response_header;
  uint32_t server_protocol_version = 0;
  ChannelSecurityToken security_token;
  ByteString server_nonce;
  UA_FIELDS(response_header, server_protocol_version, security_token, server_nonce)
};

// There is no matching response structure: the server answers by closing the connection, so a
// client must not wait for a reply.
struct CloseSecureChannelRequest {
  static constexpr uint32_t kBinaryId = 452;
  RequestHeader request_header;
  UA_FIELDS(request_header)
};

// --- discovery
struct ApplicationDescription {
  std::string application_uri;
  std::string product_uri;
  LocalizedText application_name;
  // A client that fills client_description in CreateSessionRequest must change this, or it
  // announces itself as a server.
  ApplicationType application_type = ApplicationType::Server;
  std::string gateway_server_uri;
  std::string discovery_profile_uri;
  std::vector<std::string> discovery_urls;
  UA_FIELDS(application_uri, product_uri, application_name, application_type, gateway_server_uri,
            discovery_profile_uri, discovery_urls)
};

struct UserTokenPolicy {
  // The identity tokens below repeat this id, which tells the server which of its offered policies
  // the client chose.
  std::string policy_id;
  UserTokenType token_type = UserTokenType::Anonymous;
  // This and issuer_endpoint_url matter for IssuedToken policies. With other token types they
  // still occupy their place in the encoding.
  std::string issued_token_type;
  std::string issuer_endpoint_url;
  // Lets the user secret be protected by a different policy than the channel. When it is not set,
  // the endpoint's own policy applies.
  std::string security_policy_uri;
  UA_FIELDS(policy_id, token_type, issued_token_type, issuer_endpoint_url, security_policy_uri)
};

// Returned both by GetEndpoints and in CreateSessionResponse, so a client can compare the list it
// found before connecting with the one it gets inside the channel.
struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  ByteString server_certificate;
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  // Relative rank among the endpoints of one server, higher being preferred; it can't be compared
  // between servers.
  uint8_t security_level = 0;
  UA_FIELDS(endpoint_url, server, server_certificate, security_mode, security_policy_uri, user_identity_tokens,
            transport_profile_uri, security_level)
};

// An identifier that peers compare as a string, not an address to fetch, so its spelling must stay
// exactly as it is.
inline constexpr const char* kTransportProfileBinary =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

struct GetEndpointsRequest {
  static constexpr uint32_t kBinaryId = 428;
  RequestHeader request_header;
  std::string endpoint_url;
  // In order of preference, so the first locale the server supports wins.
  std::vector<std::string> locale_ids;
  // Filters endpoints by transport profile; an empty list asks for all of them.
  std::vector<std::string> profile_uris;
  UA_FIELDS(request_header, endpoint_url, locale_ids, profile_uris)
};

struct GetEndpointsResponse {
  static constexpr uint32_t kBinaryId = 431;
  ResponseHeader response_header;
  std::vector<EndpointDescription> endpoints;
  UA_FIELDS(response_header, endpoints)
};

struct FindServersRequest {
  static constexpr uint32_t kBinaryId = 422;
  RequestHeader request_header;
  std::string endpoint_url;
  std::vector<std::string> locale_ids;
  // Filters the answer by application URI; an empty list asks for every server known.
  std::vector<std::string> server_uris;
  UA_FIELDS(request_header, endpoint_url, locale_ids, server_uris)
};

struct FindServersResponse {
  static constexpr uint32_t kBinaryId = 425;
  ResponseHeader response_header;
  std::vector<ApplicationDescription> servers;
  UA_FIELDS(response_header, servers)
};

// --- sessions
struct SignedSoftwareCertificate {
  ByteString certificate_data;
  ByteString signature;
  UA_FIELDS(certificate_data, signature)
};

struct SignatureData {
  std::string algorithm;
  ByteString signature;
  UA_FIELDS(algorithm, signature)
};

// Creates a session that can't be used yet: ActivateSession has to succeed before other session
// services are accepted.
struct CreateSessionRequest {
  static constexpr uint32_t kBinaryId = 461;
  RequestHeader request_header;
  ApplicationDescription client_description;
  std::string server_uri;
  std::string endpoint_url;
  std::string session_name;
  // The server signs the client certificate followed by this nonce and returns the result as
  // server_signature, proving that it holds its private key.
  ByteString client_nonce;
  ByteString client_certificate;
  // A double in milliseconds. The server's revised_session_timeout is the value that counts, and
  // the client must send something within it to keep the session alive.
  double requested_session_timeout = 0;
  // Limit in bytes on response bodies; 0 states no limit. The response carries the opposite limit,
  // for requests.
  uint32_t max_response_message_size = 0;
  UA_FIELDS(request_header, client_description, server_uri, endpoint_url, session_name, client_nonce,
            client_certificate, requested_session_timeout, max_response_message_size)
};

struct CreateSessionResponse {
  static constexpr uint32_t kBinaryId = 464;
  ResponseHeader response_header;
  NodeId session_id;
  // Goes into the RequestHeader of later calls. Treat it as a secret, unlike session_id, which may
  // be shown in diagnostics.
  NodeId authentication_token;
  double revised_session_timeout = 0;
  // For client_signature in ActivateSessionRequest, the client signs the server certificate
  // followed by this nonce.
  ByteString server_nonce;
  ByteString server_certificate;
  std::vector<EndpointDescription> server_endpoints;
  // Sits between two other fields, so even an empty array has to be encoded, or the signature
  // would be read from the wrong position.
  std::vector<SignedSoftwareCertificate> server_software_certificates;
  SignatureData server_signature;
  uint32_t max_request_message_size = 0;
  UA_FIELDS(response_header, session_id, authentication_token, revised_session_timeout, server_nonce,
            server_certificate, server_endpoints, server_software_certificates, server_signature,
            max_request_message_size)
};

struct AnonymousIdentityToken {
  // The identity tokens have encoding ids although they are not messages, because they travel
  // inside the ExtensionObject user_identity_token, which names its content by id.
  static constexpr uint32_t kBinaryId = 321;
  std::string policy_id;
  UA_FIELDS(policy_id)
};

struct UserNameIdentityToken {
  static constexpr uint32_t kBinaryId = 324;
  std::string policy_id;
  std::string user_name;
  // Bytes rather than text, because encryption turns the password into arbitrary binary data.
  // encryption_algorithm tells the server how to read them; unencrypted, they are the UTF-8
  // password.
  ByteString password;
  std::string encryption_algorithm;
  UA_FIELDS(policy_id, user_name, password, encryption_algorithm)
};

struct X509IdentityToken {
  static constexpr uint32_t kBinaryId = 327;
  std::string policy_id;
  // The certificate alone proves nothing. The client also signs with its private key and sends
  // that as user_token_signature.
  ByteString certificate_data;
  UA_FIELDS(policy_id, certificate_data)
};

// May be repeated on a live session, for example to change the user or to move the session to a
// new secure channel.
struct ActivateSessionRequest {
  static constexpr uint32_t kBinaryId = 467;
  RequestHeader request_header;
  SignatureData client_signature;
  std::vector<SignedSoftwareCertificate> client_software_certificates;
  std::vector<std::string> locale_ids;
  ExtensionObject user_identity_token;
  SignatureData user_token_signature;
  UA_FIELDS(request_header, client_signature, client_software_certificates, locale_ids, user_identity_token,
            user_token_signature)
};

struct ActivateSessionResponse {
  static constexpr uint32_t kBinaryId = 470;
  ResponseHeader response_header;
  // Replaces the nonce from CreateSession or the previous activation, so the next ActivateSession
  // must sign this one.
  ByteString server_nonce;
  // Refers to client_software_certificates, not to the user: a rejected login shows up in
  // service_result.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, server_nonce, results, diagnostic_infos)
};

struct CloseSessionRequest {
  static constexpr uint32_t kBinaryId = 473;
  RequestHeader request_header;
  // With false, subscriptions outlive the session until their lifetime runs out, which allows
  // another session to take them over.
  bool delete_subscriptions = true;
  UA_FIELDS(request_header, delete_subscriptions)
};

struct CloseSessionResponse {
  static constexpr uint32_t kBinaryId = 476;
  ResponseHeader response_header;
  UA_FIELDS(response_header)
};

// --- attributes
struct ReadValueId {
  NodeId node_id;
  // The wire type is a plain UInt32, hence the cast from the scoped enum.
  uint32_t attribute_id = static_cast<uint32_t>(AttributeId::Value);
  // Zero-based with inclusive bounds: "1:3" selects the second to fourth elements, three in all.
  // Commas separate the dimensions of a matrix.
  std::string index_range;
  QualifiedName data_encoding;
  UA_FIELDS(node_id, attribute_id, index_range, data_encoding)
};

struct ReadRequest {
  static constexpr uint32_t kBinaryId = 631;
  RequestHeader request_header;
  // Greatest acceptable age of a cached value in milliseconds; 0 asks the server to fetch a new
  // one from the source.
  double max_age = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
  std::vector<ReadValueId> nodes_to_read;
  UA_FIELDS(request_header, max_age, timestamps_to_return, nodes_to_read)
};

struct ReadResponse {
  static constexpr uint32_t kBinaryId = 634;
  ResponseHeader response_header;
  // Matched to nodes_to_read by position, as no node id is repeated. Each DataValue has its own
  // status, so a failed node still takes up its slot.
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct WriteValue {
  NodeId node_id;
  uint32_t attribute_id = static_cast<uint32_t>(AttributeId::Value);
  // When set, the write replaces just that part of the array and leaves the other elements as they
  // are.
  std::string index_range;
  DataValue value;
  UA_FIELDS(node_id, attribute_id, index_range, value)
};

struct WriteRequest {
  static constexpr uint32_t kBinaryId = 673;
  RequestHeader request_header;
  std::vector<WriteValue> nodes_to_write;
  UA_FIELDS(request_header, nodes_to_write)
};

struct WriteResponse {
  static constexpr uint32_t kBinaryId = 676;
  ResponseHeader response_header;
  // One status per node, in request order. Writes are not a transaction: a failure in one does not
  // undo the others.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

// --- views
struct ViewDescription {
  // A null id means no view, so browsing covers the whole address space.
  NodeId view_id;
  DateTime timestamp;
  uint32_t view_version = 0;
  UA_FIELDS(view_id, timestamp, view_version)
};

struct BrowseDescription {
  NodeId node_id;
  BrowseDirection browse_direction = BrowseDirection::Forward;
  // An abstract type, so no reference has exactly this type. It finds Organizes or HasComponent
  // references thanks to include_subtypes; setting that to false with this default finds nothing.
  NodeId reference_type_id = NodeId(0, id::HierarchicalReferences);
  bool include_subtypes = true;
  // Sum of NodeClass values, where 0 means no filtering: Object (1) plus Variable (2) gives 3.
  uint32_t node_class_mask = 0;
  // Fields whose bit is cleared come back unset in ReferenceDescription, so callers that narrow
  // the mask must not rely on them.
  uint32_t result_mask = static_cast<uint32_t>(BrowseResultMask::All);
  UA_FIELDS(node_id, browse_direction, reference_type_id, include_subtypes, node_class_mask, result_mask)
};

struct ReferenceDescription {
  NodeId reference_type_id;
  bool is_forward = true;
  // Expanded because the target may live on another server; such a node can't be used directly in
  // calls to this one.
  ExpandedNodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::Unspecified;
  ExpandedNodeId type_definition;
  UA_FIELDS(reference_type_id, is_forward, node_id, browse_name, display_name, node_class, type_definition)
};

struct BrowseResult {
  StatusCode status_code;
  // Non-empty when references are left over. Pass it unchanged to BrowseNext, since its content is
  // meaningful to the issuing server alone.
  ByteString continuation_point;
  std::vector<ReferenceDescription> references;
  UA_FIELDS(status_code, continuation_point, references)
};

struct BrowseRequest {
  static constexpr uint32_t kBinaryId = 527;
  RequestHeader request_header;
  ViewDescription view;
  // 0 leaves the limit to the server, which may still split the answer with continuation points.
  uint32_t requested_max_references_per_node = 0;
  std::vector<BrowseDescription> nodes_to_browse;
  UA_FIELDS(request_header, view, requested_max_references_per_node, nodes_to_browse)
};

struct BrowseResponse {
  static constexpr uint32_t kBinaryId = 530;
  ResponseHeader response_header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct BrowseNextRequest {
  static constexpr uint32_t kBinaryId = 533;
  RequestHeader request_header;
  // With true, the server frees the points and returns no further references. Send this when
  // abandoning a browse early, because servers hold a limited number of them.
  bool release_continuation_points = false;
  std::vector<ByteString> continuation_points;
  UA_FIELDS(request_header, release_continuation_points, continuation_points)
};

struct BrowseNextResponse {
  static constexpr uint32_t kBinaryId = 536;
  ResponseHeader response_header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct RelativePathElement {
  NodeId reference_type_id = NodeId(0, id::HierarchicalReferences);
  bool is_inverse = false;
  bool include_subtypes = true;
  // Compared as a qualified name, so the namespace index must match as well as the text.
  QualifiedName target_name;
  UA_FIELDS(reference_type_id, is_inverse, include_subtypes, target_name)
};

struct RelativePath {
  std::vector<RelativePathElement> elements;
  UA_FIELDS(elements)
};

struct BrowsePath {
  NodeId starting_node;
  RelativePath relative_path;
  UA_FIELDS(starting_node, relative_path)
};

struct BrowsePathTarget {
  ExpandedNodeId target_id;
  // The maximum value means the whole path was resolved. Otherwise it is the index of the first
  // element not followed: with three elements, 2 says that elements 0 and 1 led to target_id on
  // another server, where the last must be resolved.
  uint32_t remaining_path_index = 0xFFFFFFFFu;
  UA_FIELDS(target_id, remaining_path_index)
};

struct BrowsePathResult {
  StatusCode status_code;
  // Browse names need not be unique along a path, so one path can yield several targets.
  std::vector<BrowsePathTarget> targets;
  UA_FIELDS(status_code, targets)
};

struct TranslateBrowsePathsToNodeIdsRequest {
  static constexpr uint32_t kBinaryId = 554;
  RequestHeader request_header;
  std::vector<BrowsePath> browse_paths;
  UA_FIELDS(request_header, browse_paths)
};

struct TranslateBrowsePathsToNodeIdsResponse {
  static constexpr uint32_t kBinaryId = 557;
  ResponseHeader response_header;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct RegisterNodesRequest {
  static constexpr uint32_t kBinaryId = 560;
  RequestHeader request_header;
  std::vector<NodeId> nodes_to_register;
  UA_FIELDS(request_header, nodes_to_register)
};

struct RegisterNodesResponse {
  static constexpr uint32_t kBinaryId = 563;
  ResponseHeader response_header;
  // Same order as nodes_to_register. The server may hand out aliases tuned for fast access, which
  // are valid for this session, so don't store them.
  std::vector<NodeId> registered_node_ids;
  UA_FIELDS(response_header, registered_node_ids)
};

struct UnregisterNodesRequest {
  static constexpr uint32_t kBinaryId = 566;
  RequestHeader request_header;
  std::vector<NodeId> nodes_to_unregister;
  UA_FIELDS(request_header, nodes_to_unregister)
};

// Carries no per-node results, so the outcome is in service_result alone.
struct UnregisterNodesResponse {
  static constexpr uint32_t kBinaryId = 569;
  ResponseHeader response_header;
  UA_FIELDS(response_header)
};

// --- subscriptions
struct CreateSubscriptionRequest {
  static constexpr uint32_t kBinaryId = 787;
  RequestHeader request_header;
  // In milliseconds, and the unit for both counts below: a keep-alive after 10 quiet intervals is
  // about 10 s, and expiry after 60 intervals without a publish request is about 60 s. The
  // lifetime must be at least three times the keep-alive count; here 60 >= 30.
  double requested_publishing_interval = 1000;
  uint32_t requested_lifetime_count = 60;
  uint32_t requested_max_keep_alive_count = 10;
  // 0 sets no limit on the notifications in one publish response.
  uint32_t max_notifications_per_publish = 0;
  bool publishing_enabled = true;
  uint8_t priority = 0;
  UA_FIELDS(request_header, requested_publishing_interval, requested_lifetime_count, requested_max_keep_alive_count,
            max_notifications_per_publish, publishing_enabled, priority)
};

struct CreateSubscriptionResponse {
  static constexpr uint32_t kBinaryId = 790;
  ResponseHeader response_header;
  uint32_t subscription_id = 0;
  // The server may adjust all three requested values, so client timers must use the revised ones.
  double revised_publishing_interval = 0;
  uint32_t revised_lifetime_count = 0;
  uint32_t revised_max_keep_alive_count = 0;
  UA_FIELDS(response_header, subscription_id, revised_publishing_interval, revised_lifetime_count,
            revised_max_keep_alive_count)
};

struct ModifySubscriptionRequest {
  static constexpr uint32_t kBinaryId = 793;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // The request carries complete settings, not a delta: a field left untouched sends its default
  // and overwrites what the subscription had. Publishing is switched separately, through
  // SetPublishingModeRequest.
  double requested_publishing_interval = 1000;
  uint32_t requested_lifetime_count = 60;
  uint32_t requested_max_keep_alive_count = 10;
  uint32_t max_notifications_per_publish = 0;
  uint8_t priority = 0;
  UA_FIELDS(request_header, subscription_id, requested_publishing_interval, requested_lifetime_count,
            requested_max_keep_alive_count, max_notifications_per_publish, priority)
};

struct ModifySubscriptionResponse {
  static constexpr uint32_t kBinaryId = 796;
  ResponseHeader response_header;
  double revised_publishing_interval = 0;
  uint32_t revised_lifetime_count = 0;
  uint32_t revised_max_keep_alive_count = 0;
  UA_FIELDS(response_header, revised_publishing_interval, revised_lifetime_count, revised_max_keep_alive_count)
};

struct SetPublishingModeRequest {
  static constexpr uint32_t kBinaryId = 799;
  RequestHeader request_header;
  // Switching publishing off stops notifications but not sampling, and keep-alives continue.
  bool publishing_enabled = true;
  std::vector<uint32_t> subscription_ids;
  UA_FIELDS(request_header, publishing_enabled, subscription_ids)
};

struct SetPublishingModeResponse {
  static constexpr uint32_t kBinaryId = 802;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kBinaryId = 847;
  RequestHeader request_header;
  std::vector<uint32_t> subscription_ids;
  UA_FIELDS(request_header, subscription_ids)
};

struct DeleteSubscriptionsResponse {
  static constexpr uint32_t kBinaryId = 850;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct MonitoringParameters {
  // Chosen by the client and returned in MonitoredItemNotification in place of a node id, so it
  // should be unique within a subscription.
  uint32_t client_handle = 0;
  // 0 is different: it asks for the fastest rate the server can manage.
  double sampling_interval = -1;  // -1: the publishing interval
  ExtensionObject filter;
  // Holds values between publishes; with 1, just the latest survives. Sampling at 250 ms and
  // publishing at 1000 ms needs 4 to keep every sample.
  uint32_t queue_size = 1;
  // Decides what an overflow loses. If a queue of 3 holds 1, 2, 3 and 4 arrives, true leaves 2, 3,
  // 4, while false replaces the newest entry and leaves 1, 2, 4.
  bool discard_oldest = true;
  UA_FIELDS(client_handle, sampling_interval, filter, queue_size, discard_oldest)
};

struct MonitoredItemCreateRequest {
  ReadValueId item_to_monitor;
  MonitoringMode monitoring_mode = MonitoringMode::Reporting;
  MonitoringParameters requested_parameters;
  UA_FIELDS(item_to_monitor, monitoring_mode, requested_parameters)
};

struct MonitoredItemCreateResult {
  StatusCode status_code;
  // Assigned by the server and needed to modify or delete the item; meaningful only if status_code
  // is good.
  uint32_t monitored_item_id = 0;
  double revised_sampling_interval = 0;
  uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  UA_FIELDS(status_code, monitored_item_id, revised_sampling_interval, revised_queue_size, filter_result)
};

struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kBinaryId = 751;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
  std::vector<MonitoredItemCreateRequest> items_to_create;
  UA_FIELDS(request_header, subscription_id, timestamps_to_return, items_to_create)
};

struct CreateMonitoredItemsResponse {
  static constexpr uint32_t kBinaryId = 754;
  ResponseHeader response_header;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct MonitoredItemModifyRequest {
  uint32_t monitored_item_id = 0;
  // Replaces the parameters as a set, client_handle included: leaving the handle at 0 would
  // relabel later notifications.
  MonitoringParameters requested_parameters;
  UA_FIELDS(monitored_item_id, requested_parameters)
};

struct MonitoredItemModifyResult {
  StatusCode status_code;
  double revised_sampling_interval = 0;
  uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  UA_FIELDS(status_code, revised_sampling_interval, revised_queue_size, filter_result)
};

struct ModifyMonitoredItemsRequest {
  static constexpr uint32_t kBinaryId = 763;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
  std::vector<MonitoredItemModifyRequest> items_to_modify;
  UA_FIELDS(request_header, subscription_id, timestamps_to_return, items_to_modify)
};

struct ModifyMonitoredItemsResponse {
  static constexpr uint32_t kBinaryId = 766;
  ResponseHeader response_header;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct SetMonitoringModeRequest {
  static constexpr uint32_t kBinaryId = 769;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // Sampling keeps filling the queue without reporting; Disabled stops both.
  MonitoringMode monitoring_mode = MonitoringMode::Reporting;
  std::vector<uint32_t> monitored_item_ids;
  UA_FIELDS(request_header, subscription_id, monitoring_mode, monitored_item_ids)
};

struct SetMonitoringModeResponse {
  static constexpr uint32_t kBinaryId = 772;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

struct DeleteMonitoredItemsRequest {
  static constexpr uint32_t kBinaryId = 781;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  std::vector<uint32_t> monitored_item_ids;
  UA_FIELDS(request_header, subscription_id, monitored_item_ids)
};

struct DeleteMonitoredItemsResponse {
  static constexpr uint32_t kBinaryId = 784;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, results, diagnostic_infos)
};

// Tells the server that a notification message arrived, so it can drop the copy kept for
// Republish.
struct SubscriptionAcknowledgement {
  uint32_t subscription_id = 0;
  uint32_t sequence_number = 0;
  UA_FIELDS(subscription_id, sequence_number)
};

struct NotificationMessage {
  // Counts per subscription, starting at 1 and skipping 0 on wrap-around. A gap means a lost
  // message. A keep-alive carries the next number without using it up, so it must not be
  // acknowledged.
  uint32_t sequence_number = 0;
  DateTime publish_time;
  // Holds different notification types, told apart by encoding id, such as the two structures
  // below. Empty in a keep-alive.
  std::vector<ExtensionObject> notification_data;
  UA_FIELDS(sequence_number, publish_time, notification_data)
};

struct MonitoredItemNotification {
  uint32_t client_handle = 0;
  DataValue value;
  UA_FIELDS(client_handle, value)
};

struct DataChangeNotification {
  static constexpr uint32_t kBinaryId = 811;
  std::vector<MonitoredItemNotification> monitored_items;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(monitored_items, diagnostic_infos)
};

// Names no subscription itself; the id is in the PublishResponse that delivers it.
struct StatusChangeNotification {
  static constexpr uint32_t kBinaryId = 820;
  StatusCode status;
  DiagnosticInfo diagnostic_info;
  UA_FIELDS(status, diagnostic_info)
};

// Names no subscription to publish: the server holds the request until one of the session's
// subscriptions has something to send. Clients therefore keep several outstanding.
struct PublishRequest {
  static constexpr uint32_t kBinaryId = 826;
  RequestHeader request_header;
  std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
  UA_FIELDS(request_header, subscription_acknowledgements)
};

struct PublishResponse {
  static constexpr uint32_t kBinaryId = 829;
  ResponseHeader response_header;
  uint32_t subscription_id = 0;
  // Messages the server still keeps, which can be fetched again with RepublishRequest.
  std::vector<uint32_t> available_sequence_numbers;
  bool more_notifications = false;
  NotificationMessage notification_message;
  // Statuses of the acknowledgements in the matching request, by position, not of the
  // notifications delivered here.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  UA_FIELDS(response_header, subscription_id, available_sequence_numbers, more_notifications,
            notification_message, results, diagnostic_infos)
};

struct RepublishRequest {
  static constexpr uint32_t kBinaryId = 832;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // Works while the server still holds that message; after acknowledgement or eviction the call
  // fails.
  uint32_t retransmit_sequence_number = 0;
  UA_FIELDS(request_header, subscription_id, retransmit_sequence_number)
};

struct RepublishResponse {
  static constexpr uint32_t kBinaryId = 835;
  ResponseHeader response_header;
  NotificationMessage notification_message;
  UA_FIELDS(response_header, notification_message)
};

// --- values of namespace 0's server object
struct BuildInfo {
  // Used when this structure is a value of its own. Inside ServerStatusDataType it is encoded
  // inline, without an id.
  static constexpr uint32_t kBinaryId = 340;
  std::string product_uri;
  std::string manufacturer_name;
  std::string product_name;
  std::string software_version;
  std::string build_number;
  DateTime build_date;
  UA_FIELDS(product_uri, manufacturer_name, product_name, software_version, build_number, build_date)
};

struct ServerStatusDataType {
  static constexpr uint32_t kBinaryId = 864;
  DateTime start_time;
  DateTime current_time;
  // Kept as int32_t, the width in which enumerations are encoded.
  int32_t state = 0;  // Running
  BuildInfo build_info;
  // Meaningful when a shutdown is under way; otherwise it stays 0 and still takes its place in the
  // encoding.
  uint32_t seconds_till_shutdown = 0;
  LocalizedText shutdown_reason;
  UA_FIELDS(start_time, current_time, state, build_info, seconds_till_shutdown, shutdown_reason)
};

}  // namespace corvane::opcua::ua
