module ingestanchor

go 1.19
