/* The binary layout of the public records on x86-64 Linux, one row per
 * field: record, field, byte offset, byte size. Shared by the C and the C++
 * side of the header test, so both compilers are held to the same numbers. */
#ifndef QUEND_TESTS_HEADER_LAYOUT_H
#define QUEND_TESTS_HEADER_LAYOUT_H

/* clang-format off */
#define QUEND_HEADER_FIELDS(X) \
    X(quendalog_value, type, 0, 4) \
    X(quendalog_value, integer, 8, 8) \
    X(quendalog_value, real, 16, 8) \
    X(quendalog_value, bytes, 24, 8) \
    X(quendalog_value, length, 32, 8) \
    X(quendalog_member, id, 0, 4) \
    X(quendalog_member, address, 8, 8) \
    X(quendalog_member, role, 16, 4) \
    X(quendalog_cluster_options, directory, 0, 8) \
    X(quendalog_cluster_options, node_id, 8, 4) \
    X(quendalog_cluster_options, members, 16, 8) \
    X(quendalog_cluster_options, member_count, 24, 8) \
    X(quendalog_cluster_options, cluster_id, 32, 8) \
    X(quendalog_cluster_options, auth_secret, 40, 8) \
    X(quendalog_cluster_options, auth_secret_length, 48, 8) \
    X(quendalog_cluster_options, tls_cert_path, 56, 8) \
    X(quendalog_cluster_options, tls_key_path, 64, 8) \
    X(quendalog_cluster_options, tls_ca_path, 72, 8) \
    X(quendalog_cluster_options, startup_timeout_ms, 80, 8) \
    X(quendalog_cluster_options, allow_insecure_test_tcp, 88, 1) \
    X(quendalog_cluster_options_v2, struct_size, 0, 8) \
    X(quendalog_cluster_options_v2, directory, 8, 8) \
    X(quendalog_cluster_options_v2, node_id, 16, 4) \
    X(quendalog_cluster_options_v2, members, 24, 8) \
    X(quendalog_cluster_options_v2, member_count, 32, 8) \
    X(quendalog_cluster_options_v2, cluster_id, 40, 8) \
    X(quendalog_cluster_options_v2, auth_secret, 48, 8) \
    X(quendalog_cluster_options_v2, auth_secret_length, 56, 8) \
    X(quendalog_cluster_options_v2, auth_file_path, 64, 8) \
    X(quendalog_cluster_options_v2, tls_cert_path, 72, 8) \
    X(quendalog_cluster_options_v2, tls_key_path, 80, 8) \
    X(quendalog_cluster_options_v2, tls_ca_path, 88, 8) \
    X(quendalog_cluster_options_v2, startup_timeout_ms, 96, 8) \
    X(quendalog_cluster_options_v2, allow_insecure_test_tcp, 104, 1) \
    X(quendalog_cluster_options_v2, allow_psk_only_loopback, 105, 1) \
    X(quendalog_exec_result, changes, 0, 8) \
    X(quendalog_exec_result, last_insert_rowid, 8, 8) \
    X(quendalog_exec_result, has_last_insert_rowid, 16, 1) \
    X(quendalog_exec_result, replayed, 17, 1) \
    X(quendalog_search_options, fts_table, 0, 8) \
    X(quendalog_search_options, vec_table, 8, 8) \
    X(quendalog_search_options, text, 16, 8) \
    X(quendalog_search_options, text_length, 24, 8) \
    X(quendalog_search_options, embedding, 32, 8) \
    X(quendalog_search_options, embedding_length, 40, 8) \
    X(quendalog_search_options, k, 48, 4) \
    X(quendalog_search_options, candidate_count, 52, 4) \
    X(quendalog_search_options, has_candidate_count, 56, 1) \
    X(quendalog_search_options, fusion, 60, 4) \
    X(quendalog_search_options, text_weight, 64, 8) \
    X(quendalog_search_options, vector_weight, 72, 8) \
    X(quendalog_search_options, metadata_table, 80, 8) \
    X(quendalog_search_options, metadata_id_column, 88, 8) \
    X(quendalog_search_options, metadata_columns, 96, 8) \
    X(quendalog_search_options, metadata_column_count, 104, 8) \
    X(quendalog_statement_info, parameter_count, 0, 4) \
    X(quendalog_statement_info, column_count, 4, 4) \
    X(quendalog_statement_info, read_only, 8, 1) \
    X(quendalog_statement_info, has_tail, 9, 1) \
    X(quendalog_remote_options, seeds, 0, 8) \
    X(quendalog_remote_options, seed_count, 8, 8) \
    X(quendalog_remote_options, tls_ca_path, 16, 8) \
    X(quendalog_remote_options, tls_cert_path, 24, 8) \
    X(quendalog_remote_options, tls_key_path, 32, 8) \
    X(quendalog_remote_options, auth_file_path, 40, 8) \
    X(quendalog_remote_options, allow_psk_only_loopback, 48, 1) \
    X(quendalog_remote_options, pool_size, 56, 8) \
    X(quendalog_remote_options, connect_timeout_ms, 64, 8) \
    X(quendalog_remote_options, operation_timeout_ms, 72, 8) \
    X(quendalog_remote_options, has_expected_database_id, 80, 1) \
    X(quendalog_remote_options, expected_database_id, 81, 16) \
    X(quendalog_remote_options, write_admission_timeout_ms, 104, 8)

/* One row per record with its whole size in bytes, which the C check asserts with sizeof and lists
   in the same order in quend_header_c_records, so the C++ side can compare the two arrays row by
   row. Each size is the end of the last field, rounded up to the record's alignment. For example,
   quendalog_cluster_options_v2 ends at 105 + 1 = 106 and rounds up to 112.
   quendalog_statement_info ends at 9 + 1 = 10 and rounds up to 12. In quendalog_remote_options,
   expected_database_id ends at 97, so write_admission_timeout_ms starts at 104 and the record ends
   at 112. */
#define QUEND_HEADER_RECORDS(X) \
    X(quendalog_value, 40) \
    X(quendalog_member, 24) \
    X(quendalog_cluster_options, 96) \
    X(quendalog_cluster_options_v2, 112) \
    X(quendalog_exec_result, 24) \
    X(quendalog_search_options, 112) \
    X(quendalog_statement_info, 12) \
    X(quendalog_remote_options, 112)
/* clang-format on */

#endif
